#include "common/tenant/inventory.h"

#include <dirent.h>
#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <memory>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/apache.h"
#include "common/common.h"
#include "common/fronts/fronts.h"
#include "common/host/host_paths.h"
#include "common/host/rules.h"
#include "common/host/run_state.h"
#include "common/host/settings.h"
#include "common/host/system.h"
#include "common/kamailio/kamailio_reload.h"
#include "common/kamailio/loaded.h"
#include "common/lxd/listing.h"
#include "common/util/file.h"
#include "common/util/json.h"
#include "common/util/mysql.h"
#include "common/util/parallel.h"
#include "common/util/text.h"

namespace zarn::inventory {
namespace {

using Json = nlohmann::ordered_json;

// Containers whose files are read at the same time.
constexpr size_t kParallelReads = 8;

constexpr std::string_view kSitePrefix = "container-";
constexpr std::string_view kSiteSuffix = ".conf";

// A directory's entry names ("." and ".." left out), sorted.
Result<std::vector<std::string>> ReadDirectory(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
  if (!dir) {
    return std::unexpected(PathError("open", path, errno));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        return std::unexpected(PathError("readdir", path, errno));
      }
      break;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The tenant of a site file name, "" when it is not a tenant's.
std::string SiteTenant(std::string_view file) {
  if (!file.starts_with(kSitePrefix) || !file.ends_with(kSiteSuffix) ||
      file.size() <= kSitePrefix.size() + kSiteSuffix.size()) {
    return "";
  }
  return std::string(
      file.substr(kSitePrefix.size(), file.size() - kSitePrefix.size() - kSiteSuffix.size()));
}

Status ReadSites(Snapshot& snapshot) {
  const std::string available_dir(kSiteDirectory);
  const std::string enabled_dir(kSitesEnabledDirectory);
  TRY_ASSIGN(const auto available, ReadDirectory(available_dir));
  TRY_ASSIGN(const auto enabled, ReadDirectory(enabled_dir));
  std::map<std::string, Site> sites;
  for (const auto& file : available) {
    std::string name = SiteTenant(file);
    if (name.empty()) {
      continue;
    }
    auto content = ReadFile(available_dir + "/" + file);
    Site& site = sites[name];
    site.name = name;
    if (content) {
      site.content = std::move(*content);
    }
  }
  // Apache includes sites-enabled/*.conf in this (sorted) order.
  bool tenant_seen = false;
  for (const auto& file : enabled) {
    std::string name = SiteTenant(file);
    if (name.empty()) {
      if (!tenant_seen && !snapshot.default_https_site && file.ends_with(kSiteSuffix)) {
        auto content = ReadFile(enabled_dir + "/" + file);
        snapshot.default_https_site = content && ServesHttps(*content);
      }
      continue;
    }
    tenant_seen = true;
    Site& site = sites[name];
    site.name = name;
    site.enabled = true;
  }
  for (auto& [name, site] : sites) {
    snapshot.sites.push_back(std::move(site));
  }
  return {};
}

Status ReadTables(Snapshot& snapshot, const GatherScope& options) {
  TRY_ASSIGN(auto db, OpenDB());
  if (options.probe_rules) {
    // Before the snapshot: the comparison may make (and drop) a scratch view.
    TRY_ASSIGN(snapshot.did_structures, InspectDidStructures(db));
    // A wish that a live run (its own round, or the one it waits for) will
    // serve is no finding: only one that its run left behind.
    TRY_ASSIGN(const int64_t waiting, DidReloadsWaiting(db));
    snapshot.did_reload_waiting = waiting > 0 && !OtherRunsAlive();
  }
  // One picture of all four tables: a registration committed between two
  // of the reads would otherwise look half-made.
  TRY_ASSIGN(auto snapshot_tx, mysql::Transaction::BeginSnapshot(db));
  auto each_row = [&db](std::string_view sql, auto&& take) -> Status {
    TRY_ASSIGN(auto statement, mysql::Statement::Prepare(db, sql));
    TRY(statement.Execute());
    for (;;) {
      TRY_ASSIGN(bool more, statement.Next());
      if (!more) {
        return {};
      }
      std::vector<std::string> values;
      for (size_t column = 0; column < statement.column_count(); ++column) {
        values.emplace_back(statement.IsNull(column) ? std::string_view{}
                                                     : *statement.Text(column));
      }
      take(values);
    }
  };
  TRY(each_row("SELECT domain, did FROM domain", [&](auto& v) {
    snapshot.domains.push_back({std::move(v[0]), std::move(v[1])});
  }));
  TRY(each_row("SELECT did, name, value FROM domain_attrs", [&](auto& v) {
    snapshot.attrs.push_back({std::move(v[0]), std::move(v[1]), std::move(v[2])});
  }));
  TRY(each_row("SELECT setid, destination, description FROM dispatcher", [&](auto& v) {
    snapshot.dispatcher.push_back({std::move(v[0]), std::move(v[1]), std::move(v[2])});
  }));
  if (auto read = each_row("SELECT did, name, uuid, hwaddr, address FROM zarn_tenant",
                           [&](auto& v) {
                             snapshot.tenant_rows.push_back({std::move(v[0]), std::move(v[1]),
                                                             std::move(v[2]), std::move(v[3]),
                                                             std::move(v[4])});
                           });
      !read && mysql::ErrorNumber(read.error()) != mysql::kNoSuchTable) {
    return read;
  }
  // Counted by the server in one scan, with each did's newest rule (the
  // sample probed in Kamailio): a host may hold a million rules.
  TRY(
      each_row("SELECT g.attrs, g.n, d.match_op, d.match_exp FROM (SELECT attrs, COUNT(*) AS n, "
               "MAX(id) AS newest FROM dialplan WHERE dpid = 1 GROUP BY attrs) AS g "
               "JOIN dialplan AS d ON d.id = g.newest",
               [&](auto& v) {
                 size_t count = 0;
                 std::from_chars(v[1].data(), v[1].data() + v[1].size(), count);
                 snapshot.rules[v[0]] += count;
                 if (options.probe_rules) {
                   std::string number = SampleNumber(v[3], v[2] == "0"   ? MatchKind::kExact
                                                           : v[2] == "2" ? MatchKind::kShell
                                                                         : MatchKind::kOther);
                   if (!number.empty()) {
                     snapshot.rule_samples[v[0]] = std::move(number);
                   }
                 }
               }));
  return {};
}

// What the views zarn_did_exact and zarn_did_prefix give Kamailio's hash
// and tree (one entry per distinct pattern of each kind), counted in passes
// over the rules rather than through the views' ranking. A pass reads every
// row in the table's own order: through the index of rules by tenant, which
// the server picks for "dpid = 1" when nearly every row has it, it looked
// each row up on its own and took twice as long. The patterns are split
// into `parts` by a hash of their text as the table's collation compares
// it (its weights, trailing blanks left out: "4930", "4930 " are one
// pattern to the server, and one entry of the views), each part counted by
// a pass of its own on a connection of its own, all at once and beside the
// rest of the gathering: the patterns one entry stands for are in one part,
// so the parts' counts add up (at a million rules, 0.5 s in one part).
constexpr size_t kCountParts = 4;

Result<DidCounts> CountDidEntries(mysql::Connection& db, size_t part, size_t parts) {
  TRY_ASSIGN(auto statement,
             mysql::Statement::Prepare(
                 db, fmt::format("SELECT COUNT(DISTINCT CASE WHEN match_exp NOT REGEXP '[*?[]' "
                                 "THEN match_exp END), COUNT(DISTINCT CASE WHEN match_exp "
                                 "REGEXP '^[0-9]+[*]$' THEN match_exp END) FROM dialplan IGNORE "
                                 "INDEX ({}) WHERE dpid = 1 AND match_op = 2 AND attrs <> '' AND "
                                 "CRC32(WEIGHT_STRING(RTRIM(match_exp))) % {} = {}",
                                 kDidTenantIndex, parts, part)));
  TRY(statement.Execute());
  TRY_ASSIGN(bool found, statement.Next());
  DidCounts counts;
  if (found) {
    for (auto [column, count] :
         {std::pair{size_t{0}, &counts.exact}, std::pair{size_t{1}, &counts.prefixes}}) {
      TRY_ASSIGN(auto text, statement.Text(column));
      std::from_chars(text.data(), text.data() + text.size(), *count);
    }
    statement.Reset();
  }
  return counts;
}

using mysql::Param;

// The did whose rule wins `number` by the precedence, as the database gives
// it; "" when no rule has it, nullopt when it cannot be told.
Result<std::optional<std::string>> DatabaseWinner(mysql::Connection& db,
                                                  const std::string& number) {
  constexpr std::string_view kOurs = "dpid = 1 AND match_op = 2 AND attrs <> ''";
  // One pass over the table, not a lookup of each row through the index of
  // rules by tenant (see CountDidEntries).
  const std::string rules = fmt::format("dialplan IGNORE INDEX ({})", kDidTenantIndex);
  TRY_ASSIGN(auto exact, mysql::QueryValue(db,
                                           fmt::format("SELECT attrs FROM {} WHERE {} AND "
                                                       "match_exp = ? ORDER BY id LIMIT 1",
                                                       rules, kOurs),
                                           {Param::Text(number)}));
  if (exact && !exact->null) {
    return exact->text;
  }
  std::vector<Param> prefixes;
  std::vector<std::string> patterns;
  for (size_t n = 1; n <= number.size() && number[n - 1] >= '0' && number[n - 1] <= '9'; ++n) {
    patterns.push_back(number.substr(0, n) + "*");
  }
  for (const auto& pattern : patterns) {
    prefixes.push_back(Param::Text(pattern));
  }
  if (!prefixes.empty()) {
    std::string marks(2 * prefixes.size() - 1, ',');
    for (size_t i = 0; i < marks.size(); i += 2) {
      marks[i] = '?';
    }
    TRY_ASSIGN(auto query, mysql::Statement::Prepare(
                               db, fmt::format("SELECT attrs FROM {} WHERE {} AND match_exp "
                                               "IN ({}) ORDER BY CHAR_LENGTH(match_exp) DESC, id "
                                               "LIMIT 1",
                                               rules, kOurs, marks)));
    TRY(query.Execute(std::span<const Param>(prefixes)));
    TRY_ASSIGN(bool found, query.Next());
    if (found) {
      TRY_ASSIGN(auto did, query.Text(0));
      std::string winner(did);
      query.Reset();
      return winner;
    }
  }
  TRY_ASSIGN(
      auto globs,
      mysql::Statement::Prepare(
          db, "SELECT match_op, match_exp, attrs FROM zarn_did_glob WHERE dpid = 1 ORDER BY pr"));
  TRY(globs.Execute());
  for (;;) {
    TRY_ASSIGN(bool more, globs.Next());
    if (!more) {
      return std::string();
    }
    TRY_ASSIGN(auto op, globs.Text(0));
    TRY_ASSIGN(auto pattern, globs.Text(1));
    if (op != "2") {
      return std::nullopt;  // the dialplan module's own matching
    }
    const std::string glob(pattern);
    if (::fnmatch(glob.c_str(), number.c_str(), 0) == 0) {
      TRY_ASSIGN(auto did, globs.Text(2));
      std::string winner(did);
      globs.Reset();
      return winner;
    }
  }
}

// For each sample that Kamailio routes to another did, the precedence's
// answer: one query or three per such sample, none when all agree.
Status ReadRuleWinners(Snapshot& snapshot) {
  std::optional<mysql::Connection> db;
  for (const auto& [did, number] : snapshot.rule_samples) {
    auto answer = snapshot.loaded.rules.find(did);
    if (answer == snapshot.loaded.rules.end() || answer->second.empty() || answer->second == did) {
      continue;
    }
    if (!db) {
      TRY_ASSIGN(auto opened, OpenDB());
      db.emplace(std::move(opened));
    }
    TRY_ASSIGN(auto winner, DatabaseWinner(*db, number));
    if (winner) {
      snapshot.rule_winners[did] = *winner;
    }
  }
  return {};
}

Status ReadLoaded(Snapshot& snapshot, const GatherScope& options) {
  TRY(kamailio::ReadDumps(snapshot.loaded));
  if (options.probe_rules) {
    TRY(kamailio::ProbeRules(snapshot.rule_samples, snapshot.loaded));
    TRY(ReadRuleWinners(snapshot));
  }
  return {};
}

// A tenant writes its container's files as it likes (a sparse host name file
// of 20 GB, say): no more than this is read of one, far more than the tool
// ever writes there. A longer file reads as its first bytes, which are then
// never what they should be.
constexpr size_t kContainerFileLimit = 64 * 1024;

// The settings file and host name of every running container (or of those
// of `only`), a few files at a time.
void ReadContainerFiles(std::vector<lxd::Container>& containers,
                        const std::optional<std::vector<std::string>>& only) {
  std::vector<lxd::Container*> running;
  for (auto& container : containers) {
    if (container.state == "RUNNING" &&
        (!only || std::find(only->begin(), only->end(), container.name) != only->end())) {
      running.push_back(&container);
    }
  }
  // Both files of every container at the same time: each read is one
  // call of LXD's client, mostly its start.
  InParallel(2 * running.size(), kParallelReads, [&](size_t i) {
    lxd::Container& container = *running[i / 2];
    if (i % 2 == 0) {
      container.settings =
          lxd::ReadContainerFile(container.name, kProxySettingsPath, kContainerFileLimit);
    } else {
      container.hostname =
          lxd::ReadContainerFile(container.name, kHostnamePath, kContainerFileLimit);
    }
  });
  for (lxd::Container* container : running) {
    container->files_read = true;
  }
}

}  // namespace

bool ServesHttps(std::string_view content) {
  while (!content.empty()) {
    size_t end = content.find('\n');
    std::string_view line = TrimSpace(content.substr(0, end));
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    if (line.starts_with("<VirtualHost") && line.find(":443") != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

bool LeasesWanted(const Snapshot& snapshot) {
  std::set<std::string> names;
  for (const auto& container : snapshot.containers) {
    names.insert(container.name);
  }
  std::set<std::string> registered;
  bool stray_records = false;
  for (const auto& row : snapshot.domains) {
    registered.insert(row.domain);
    stray_records = stray_records || (ContainerNameVal(row.domain) && !names.contains(row.domain));
  }
  if (!stray_records) {
    return false;
  }
  return std::any_of(snapshot.containers.begin(), snapshot.containers.end(),
                     [&](const lxd::Container& c) {
                       return c.address.empty() && !c.hwaddr.empty() && !c.network.empty() &&
                              !registered.contains(c.name);
                     });
}

namespace {

// The leased addresses of the containers that do not run, where they may
// tell whose records are whose. A network whose leases cannot be read
// leaves its containers' addresses unknown.
void ReadLeases(Snapshot& snapshot) {
  if (!LeasesWanted(snapshot)) {
    return;
  }
  std::map<std::string, std::optional<std::map<std::string, std::string>>> by_network;
  for (auto& container : snapshot.containers) {
    if (!container.address.empty() || container.hwaddr.empty() || container.network.empty()) {
      continue;
    }
    auto [it, fresh] = by_network.try_emplace(container.network);
    if (fresh) {
      it->second = lxd::ReadLeases(container.network);
    }
    if (it->second) {
      if (auto lease = it->second->find(container.hwaddr); lease != it->second->end()) {
        container.lease_address = lease->second;
      }
    }
  }
}

void ReadNetworks(Snapshot& snapshot) {
  for (const auto& container : snapshot.containers) {
    if (container.network.empty() || snapshot.networks.contains(container.network)) {
      continue;
    }
    snapshot.networks[container.network] = lxd::ReadAddressing(container.network);
  }
}

}  // namespace

Result<FrontState> GatherThisFront(const FrontStateRequest& request) {
  FrontState state;
  TRY_ASSIGN(state.fqdn, GetFQDN());
  Snapshot here;
  here.apache_reload_pending = ApacheReloadPending();
  TRY(ReadSites(here));
  if (request.loaded) {
    here.rule_samples = request.samples;
    TRY(ReadLoaded(here, {.loaded = true, .probe_rules = request.probe_rules}));
  }
  state.loaded = std::move(here.loaded);
  state.loaded_skipped = !request.loaded;
  state.sites = std::move(here.sites);
  state.default_https_site = here.default_https_site;
  state.apache_reload_pending = here.apache_reload_pending;
  return state;
}

std::string FormatFrontStateRequest(const FrontStateRequest& request) {
  Json json = {{"loaded", request.loaded}, {"probe_rules", request.probe_rules}};
  json["samples"] = Json::object();
  for (const auto& [did, number] : request.samples) {
    json["samples"][did] = number;
  }
  return json.dump() + "\n";
}

Result<FrontStateRequest> ParseFrontStateRequest(std::string_view text) {
  Json json = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  auto bad = [] { return fail("not a front-state request"); };
  if (!json.is_object() || !json.contains("loaded") || !json["loaded"].is_boolean() ||
      !json.contains("probe_rules") || !json["probe_rules"].is_boolean() ||
      !json.contains("samples") || !json["samples"].is_object()) {
    return bad();
  }
  FrontStateRequest request;
  request.loaded = json["loaded"].get<bool>();
  request.probe_rules = json["probe_rules"].get<bool>();
  for (const auto& [did, number] : json["samples"].items()) {
    // The number goes to kamcmd as one argument of its own (no shell).
    if (!number.is_string() || number.get<std::string>().empty()) {
      return bad();
    }
    request.samples[did] = number.get<std::string>();
  }
  return request;
}

std::string FormatFrontState(const FrontState& state) {
  Json json = {{"fqdn", state.fqdn},
               {"loaded_skipped", state.loaded_skipped},
               {"default_https_site", state.default_https_site},
               {"apache_reload_pending", state.apache_reload_pending},
               {"rules_probed", state.loaded.rules_probed}};
  json["domains"] = Json::array();
  for (const auto& row : state.loaded.domains) {
    json["domains"].push_back({row.domain, row.did});
  }
  json["dispatcher"] = Json::array();
  for (const auto& row : state.loaded.dispatcher) {
    json["dispatcher"].push_back({row.setid, row.destination});
  }
  json["rules"] = Json::object();
  for (const auto& [did, answer] : state.loaded.rules) {
    json["rules"][did] = answer;
  }
  if (state.loaded.hash_entries) {
    json["hash_entries"] = *state.loaded.hash_entries;
  }
  if (state.loaded.tree_entries) {
    json["tree_entries"] = *state.loaded.tree_entries;
  }
  json["sites"] = Json::array();
  for (const auto& site : state.sites) {
    json["sites"].push_back({{"name", site.name},
                             {"content", site.content ? Json(*site.content) : Json()},
                             {"enabled", site.enabled}});
  }
  // Text from files and from Kamailio is not always UTF-8: replaced, not
  // refused, as JSON must be.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

Result<FrontState> ParseFrontState(std::string_view text) {
  Json json = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  auto bad = [] { return fail("not a front's state"); };
  if (!json.is_object()) {
    return bad();
  }
  auto flag = [&](const char* key) {
    auto it = json.find(key);
    return it != json.end() && it->is_boolean() && it->get<bool>();
  };
  auto pairs =
      [&](const char* key) -> std::optional<std::vector<std::pair<std::string, std::string>>> {
    auto it = json.find(key);
    if (it == json.end() || !it->is_array()) {
      return std::nullopt;
    }
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& pair : *it) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        return std::nullopt;
      }
      out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    return out;
  };
  FrontState state;
  state.fqdn = TextOf(json, "fqdn");
  state.loaded_skipped = flag("loaded_skipped");
  state.default_https_site = flag("default_https_site");
  state.apache_reload_pending = flag("apache_reload_pending");
  state.loaded.rules_probed = flag("rules_probed");
  auto domains = pairs("domains");
  auto dispatcher = pairs("dispatcher");
  if (!domains || !dispatcher) {
    return bad();
  }
  for (auto& [domain, did] : *domains) {
    state.loaded.domains.push_back({std::move(domain), std::move(did)});
  }
  for (auto& [setid, destination] : *dispatcher) {
    state.loaded.dispatcher.push_back({std::move(setid), std::move(destination), ""});
  }
  if (auto rules = json.find("rules"); rules != json.end() && rules->is_object()) {
    for (const auto& [did, answer] : rules->items()) {
      if (!answer.is_string()) {
        return bad();
      }
      state.loaded.rules[did] = answer.get<std::string>();
    }
  }
  for (auto [key, entries] : {std::pair{"hash_entries", &state.loaded.hash_entries},
                              std::pair{"tree_entries", &state.loaded.tree_entries}}) {
    if (auto count = json.find(key); count != json.end()) {
      if (!count->is_number_unsigned()) {
        return bad();
      }
      *entries = count->get<size_t>();
    }
  }
  auto sites = json.find("sites");
  if (sites == json.end() || !sites->is_array()) {
    return bad();
  }
  for (const auto& site : *sites) {
    Site entry;
    entry.name = TextOf(site, "name");
    if (entry.name.empty()) {
      return bad();
    }
    if (auto content = site.find("content"); content != site.end() && content->is_string()) {
      entry.content = content->get<std::string>();
    }
    auto enabled = site.find("enabled");
    entry.enabled = enabled != site.end() && enabled->is_boolean() && enabled->get<bool>();
    state.sites.push_back(std::move(entry));
  }
  return state;
}

namespace {

// Every other front's own services, asked all at once, once whatever this
// run changed has reached them.
Status ReadOtherFronts(Snapshot& snapshot, const GatherScope& scope) {
  TRY_ASSIGN(const auto others, OtherFronts());
  if (others.empty()) {
    return {};
  }
  KeepFrontFailures(FlushFronts());
  FrontStateRequest request{
      .loaded = scope.loaded, .probe_rules = scope.probe_rules, .samples = snapshot.rule_samples};
  const auto results =
      RunOnFronts(others, "front-state", FormatFrontStateRequest(request), Capture::kCombined);
  for (size_t i = 0; i < others.size(); ++i) {
    FrontState state;
    const ProcessResult& result = results[i];
    // The far side's answer is its last line; ssh may have written before.
    auto parsed =
        result.status ? ParseFrontState(LastLine(result.output)) : Result<FrontState>(fail(""));
    if (parsed) {
      state = std::move(*parsed);
    } else {
      state.error = result.status ? parsed.error().message : FrontFailure(others[i], result);
    }
    state.front = others[i];
    snapshot.fronts.push_back(std::move(state));
  }
  return {};
}

}  // namespace

Result<Snapshot> Gather(const GatherScope& scope) {
  Snapshot snapshot;
  // The count of what the hash and the tree should hold, beside the rest,
  // in as many parts as connections could be opened (up to kCountParts).
  std::vector<mysql::Connection> counting_dbs;
  if (scope.probe_rules && scope.loaded) {
    // A database that cannot be reached is the tables' read's to report.
    for (size_t part = 0; part < kCountParts; ++part) {
      auto db = OpenDB();
      if (!db) {
        break;
      }
      counting_dbs.push_back(std::move(*db));
    }
  }
  std::vector<Result<DidCounts>> counted(counting_dbs.size(), DidCounts{});
  std::vector<std::jthread> counting;
  for (size_t part = 0; part < counting_dbs.size(); ++part) {
    counting.emplace_back([&, part] {
      counted[part] = CountDidEntries(counting_dbs[part], part, counting_dbs.size());
    });
  }
  // The host's settings are read (and kept) before the tables' reader
  // starts, which needs them too.
  TRY_ASSIGN(const IPv4Network network, TenantNetwork());
  Snapshot tables;
  Status tables_read;
  std::optional<std::jthread> reading;
  reading.emplace([&] { tables_read = ReadTables(tables, scope); });
  snapshot.network = network.Text();
  TRY_ASSIGN(snapshot.containers, lxd::ListContainers(network));
  TRY(lxd::MarkUnreachable(snapshot.containers));
  TRY_ASSIGN(snapshot.fqdn, GetFQDN());
  TRY_ASSIGN(snapshot.bridge, ProxyAddress());
  // The pending reload first: a note seen here was made before the sites
  // below were read.
  snapshot.apache_reload_pending = ApacheReloadPending();
  // The tables were read beside the listing (reading them takes about as
  // long as LXD's listing of a few hundred containers at a million rules).
  reading.reset();
  TRY(std::move(tables_read));
  snapshot.domains = std::move(tables.domains);
  snapshot.attrs = std::move(tables.attrs);
  snapshot.dispatcher = std::move(tables.dispatcher);
  snapshot.tenant_rows = std::move(tables.tenant_rows);
  snapshot.rules = std::move(tables.rules);
  snapshot.rule_samples = std::move(tables.rule_samples);
  snapshot.did_structures = std::move(tables.did_structures);
  snapshot.did_reload_waiting = tables.did_reload_waiting;
  TRY(ReadSites(snapshot));
  ReadLeases(snapshot);
  if (scope.networks) {
    ReadNetworks(snapshot);
  }
  if (scope.loaded) {
    TRY(ReadLoaded(snapshot, scope));
  } else {
    snapshot.loaded_skipped = true;
  }
  if (!counting.empty()) {
    counting.clear();  // joined
    DidCounts total;
    for (auto& part : counted) {
      TRY_ASSIGN(const DidCounts counts, std::move(part));
      total.exact += counts.exact;
      total.prefixes += counts.prefixes;
    }
    snapshot.did_counts = total;
  }
  ReadContainerFiles(snapshot.containers, scope.files_of);
  if (scope.fronts) {
    TRY(ReadOtherFronts(snapshot, scope));
  }
  return snapshot;
}

}  // namespace zarn::inventory
