#include "common/tenant/inventory.h"

#include <dirent.h>
#include <fnmatch.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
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
#include "common/lxd/cluster.h"
#include "common/util/file.h"
#include "common/util/mysql.h"
#include "common/util/text.h"

namespace zarn::inventory {
namespace {

using Json = nlohmann::ordered_json;

// Containers whose files are read at the same time.
constexpr size_t kParallelReads = 8;

constexpr std::string_view kSitePrefix = "container-";
constexpr std::string_view kSiteSuffix = ".conf";

std::string Upper(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

// A text member of a JSON object, "" when missing or not a text.
std::string TextOf(const Json& object, const char* key) {
  if (!object.is_object()) {
    return "";
  }
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    return "";
  }
  return it->get<std::string>();
}

const Json& MemberOf(const Json& object, const char* key) {
  static const Json kNull;
  if (!object.is_object()) {
    return kNull;
  }
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// The global IPv4 addresses of the network devices LXD attached: each NIC
// device of the expanded configuration (the container's own and its
// profiles'), found among the interfaces of its state by the host side of
// the pair LXD made (volatile.DEVICE.host_name, which LXD reports as the
// interface's host_name). An interface the container made itself (a bridge,
// a tunnel, a renamed one) has no such host side, whatever its name. Without
// the volatile key, the interface of the device's name that has a host side.
std::vector<std::string> NicAddresses(const Json& instance) {
  const Json& config = MemberOf(instance, "expanded_config");
  const Json& devices = MemberOf(instance, "expanded_devices");
  const Json& network = MemberOf(MemberOf(instance, "state"), "network");
  std::vector<std::string> addresses;
  if (!devices.is_object() || !network.is_object()) {
    return addresses;
  }
  for (const auto& [device_name, device] : devices.items()) {
    if (TextOf(device, "type") != "nic") {
      continue;
    }
    const std::string host_key = "volatile." + device_name + ".host_name";
    const std::string host_side = TextOf(config, host_key.c_str());
    std::string inside = TextOf(device, "name");
    if (inside.empty()) {
      inside = device_name;
    }
    for (const auto& [interface_name, interface] : network.items()) {
      const std::string reported = TextOf(interface, "host_name");
      const bool attached =
          host_side.empty() ? !reported.empty() && interface_name == inside : reported == host_side;
      if (!attached) {
        continue;
      }
      const Json& list = MemberOf(interface, "addresses");
      if (!list.is_array()) {
        break;
      }
      for (const auto& address : list) {
        if (TextOf(address, "family") == "inet" && TextOf(address, "scope") == "global") {
          addresses.push_back(TextOf(address, "address"));
        }
      }
      break;
    }
  }
  return addresses;
}

// The container's network device (the first NIC in LXD's order): its MAC
// address and its network.
void ReadNic(const Json& devices, const Json& config, Container& container) {
  if (!devices.is_object()) {
    return;
  }
  for (const auto& [device_name, device] : devices.items()) {
    if (TextOf(device, "type") != "nic") {
      continue;
    }
    container.network = TextOf(device, "network");
    if (container.network.empty()) {
      container.network = TextOf(device, "parent");
    }
    container.hwaddr = TextOf(config, ("volatile." + device_name + ".hwaddr").c_str());
    container.pinned_address = TextOf(device, "ipv4.address");
    container.nic_name = device_name;
    if (device.is_object()) {
      for (const auto& [key, value] : device.items()) {
        if (key.starts_with("security.") && value.is_string()) {
          container.nic_security[key] = value.get<std::string>();
        }
      }
    }
    std::transform(container.hwaddr.begin(), container.hwaddr.end(), container.hwaddr.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return;
  }
}

// The size of the device mounted at "/" (the container's own, else the
// profile's as LXD expands it).
std::string RootDiskSize(const Json& devices) {
  if (!devices.is_object()) {
    return "";
  }
  for (const auto& [device_name, device] : devices.items()) {
    if (TextOf(device, "type") == "disk" && TextOf(device, "path") == "/") {
      return TextOf(device, "size");
    }
  }
  return "";
}

// "key: value" lines of kamcmd's structured replies, in order; the braces
// only nest and are skipped. A line "key:" (a nested structure) has an empty
// value.
struct Pair {
  std::string_view key;
  std::string_view value;
};
Result<std::vector<Pair>> DumpPairs(std::string_view text,
                                    std::initializer_list<std::string_view> empty_replies,
                                    bool* empty) {
  std::vector<Pair> pairs;
  *empty = false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = TrimSpace(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.starts_with("error: ")) {
      for (std::string_view reply : empty_replies) {
        if (line.substr(7) == reply) {
          *empty = true;
          return pairs;
        }
      }
      return fail(std::string(line));
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    pairs.push_back({TrimSpace(line.substr(0, colon)), TrimSpace(line.substr(colon + 1))});
  }
  return pairs;
}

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

// A question to Kamailio's control socket answers in milliseconds; one
// that has not answered in this time will not.
constexpr std::chrono::seconds kKamcmdTimeLimit{20};

Result<std::string> Kamcmd(const std::vector<std::string>& args) {
  auto runs = Sys().RunAll({{.program = kKamcmdPath,
                             .args = args,
                             .capture = Capture::kStdout,
                             .time_limit = kKamcmdTimeLimit}});
  ProcessResult& run = runs.front();
  if (!run.status) {
    return failf("kamcmd {}: {}", args.front(), run.status.error().message);
  }
  return std::move(run.output);
}

// Runs `work(i)` for i in [0, count), `kParallelReads` at a time.
template <class Work>
void InParallel(size_t count, Work work) {
  if (count <= 1) {
    for (size_t i = 0; i < count; ++i) {
      work(i);
    }
    return;
  }
  std::atomic<size_t> next{0};
  std::vector<std::jthread> workers;
  for (size_t i = 0; i < std::min(kParallelReads, count); ++i) {
    workers.emplace_back([&] {
      for (size_t index; (index = next.fetch_add(1)) < count;) {
        work(index);
      }
    });
  }
}

// The tenant did Kamailio's routing gives a number, asked of each structure
// in the order the shipped configuration's route DID_LOOKUP asks them: the
// hash of exact numbers, the tree of prefixes (with the number's leading
// digits, as the route gives it), dialplan 1; "" when none has it.
Result<std::string> AskRouting(const std::string& number) {
  TRY_ASSIGN(auto hash, Kamcmd({"htable.get", std::string(kDidHashName), "s:" + number}));
  if (auto exact = ParseHashEntry(hash)) {
    return *exact;
  }
  const size_t digits =
      std::find_if(number.begin(), number.end(), [](char c) { return c < '0' || c > '9'; }) -
      number.begin();
  if (digits > 0) {
    TRY_ASSIGN(auto tree, Kamcmd({"mtree.match", std::string(kDidTreeName),
                                  "s:" + number.substr(0, digits), "0"}));
    if (auto prefix = ParsePrefixMatch(tree)) {
      return *prefix;
    }
  }
  TRY_ASSIGN(auto reply, Kamcmd({"dialplan.translate", "1", "s:" + number}));
  return ParseTranslation(reply);
}

// Whether a number goes through kamcmd's line reader as one word, as it is.
bool OneWord(std::string_view number) {
  return !number.empty() && std::all_of(number.begin(), number.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '#' || c == '*' ||
           c == '.' || c == '_' || c == '-';
  });
}

// Several questions to Kamailio through one kamcmd (ParseKamcmdReplies).
Result<std::vector<std::string>> KamcmdLines(const std::vector<std::string>& lines) {
  if (lines.empty()) {
    return std::vector<std::string>{};
  }
  std::string input;
  for (const auto& line : lines) {
    input += line + "\n";
  }
  auto runs = Sys().RunAll({{.program = kKamcmdPath,
                             .capture = Capture::kStdout,
                             .input = std::move(input),
                             .time_limit = kKamcmdTimeLimit}});
  ProcessResult& run = runs.front();
  if (!run.status) {
    return failf("kamcmd {}: {}", lines.front().substr(0, lines.front().find(' ')),
                 run.status.error().message);
  }
  return ParseKamcmdReplies(run.output, lines);
}

// What Kamailio's routing answers for each did's sample number (see
// Loaded), in the route's order as AskRouting asks it: the hash for every
// number at once, then the tree for those it did not have, then dialplan 1
// for the rest, each structure's questions through one kamcmd. (A number
// that is not one word for kamcmd's line reader is asked alone.)
Status ProbeRules(Snapshot& snapshot) {
  std::vector<std::pair<std::string, std::string>> samples(snapshot.rule_samples.begin(),
                                                           snapshot.rule_samples.end());
  std::vector<Result<std::string>> answers(samples.size(), std::string());
  std::vector<size_t> open;
  std::vector<size_t> alone;
  for (size_t i = 0; i < samples.size(); ++i) {
    (OneWord(samples[i].second) ? open : alone).push_back(i);
  }
  InParallel(alone.size(),
             [&](size_t k) { answers[alone[k]] = AskRouting(samples[alone[k]].second); });
  auto digits_of = [&](size_t i) {
    const std::string& number = samples[i].second;
    return static_cast<size_t>(
        std::find_if(number.begin(), number.end(), [](char c) { return c < '0' || c > '9'; }) -
        number.begin());
  };
  // One round: `question` for each open number (nullopt: not asked of this
  // structure), `answer` of its reply (nullopt: this structure has none).
  auto round = [&](auto question, auto answer) -> Status {
    std::vector<std::string> lines;
    std::vector<size_t> asked;
    std::vector<size_t> left;
    for (size_t i : open) {
      if (auto line = question(i)) {
        lines.push_back(std::move(*line));
        asked.push_back(i);
      } else {
        left.push_back(i);
      }
    }
    TRY_ASSIGN(const auto replies, KamcmdLines(lines));
    for (size_t k = 0; k < asked.size(); ++k) {
      if (auto found = answer(replies[k])) {
        answers[asked[k]] = std::move(*found);
      } else {
        left.push_back(asked[k]);
      }
    }
    std::sort(left.begin(), left.end());
    open = std::move(left);
    return {};
  };
  TRY(round(
      [&](size_t i) -> std::optional<std::string> {
        return fmt::format("htable.get {} s:{}", kDidHashName, samples[i].second);
      },
      [](const std::string& reply) -> std::optional<Result<std::string>> {
        if (auto exact = ParseHashEntry(reply)) {
          return *exact;
        }
        return std::nullopt;
      }));
  TRY(round(
      [&](size_t i) -> std::optional<std::string> {
        const size_t digits = digits_of(i);
        if (digits == 0) {
          return std::nullopt;
        }
        return fmt::format("mtree.match {} s:{} 0", kDidTreeName,
                           samples[i].second.substr(0, digits));
      },
      [](const std::string& reply) -> std::optional<Result<std::string>> {
        if (auto prefix = ParsePrefixMatch(reply)) {
          return *prefix;
        }
        return std::nullopt;
      }));
  TRY(round(
      [&](size_t i) -> std::optional<std::string> {
        return "dialplan.translate 1 s:" + samples[i].second;
      },
      [](const std::string& reply) -> std::optional<Result<std::string>> {
        return ParseTranslation(reply);
      }));
  for (size_t i = 0; i < samples.size(); ++i) {
    TRY_ASSIGN(auto answer, std::move(answers[i]));
    snapshot.loaded.rules[samples[i].first] = std::move(answer);
  }
  snapshot.loaded.rules_probed = true;
  return {};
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

// How many entries Kamailio's hash and tree of DID numbers hold.
Status ReadDidEntries(Loaded& loaded) {
  TRY_ASSIGN(auto hash, Kamcmd({"htable.stats"}));
  loaded.hash_entries = ParseHashCount(hash);
  TRY_ASSIGN(auto tree, Kamcmd({"mtree.summary", std::string(kDidTreeName)}));
  loaded.tree_entries = ParseTreeCount(tree);
  return {};
}

Status ReadLoaded(Snapshot& snapshot, const GatherScope& options) {
  TRY_ASSIGN(auto domains, Kamcmd({"domain.dump"}));
  TRY_ASSIGN(snapshot.loaded.domains, ParseDomainDump(domains));
  TRY_ASSIGN(auto dispatcher, Kamcmd({"dispatcher.list"}));
  TRY_ASSIGN(snapshot.loaded.dispatcher, ParseDispatcherList(dispatcher));
  if (options.probe_rules) {
    TRY(ReadDidEntries(snapshot.loaded));
    TRY(ProbeRules(snapshot));
    TRY(ReadRuleWinners(snapshot));
  }
  return {};
}

// A tenant writes its container's files as it likes (a sparse host name file
// of 20 GB, say): no more than this is read of one, far more than the tool
// ever writes there. A longer file reads as its first bytes, which are then
// never what they should be.
constexpr size_t kContainerFileLimit = 64 * 1024;

std::optional<std::string> PullFile(const std::string& name, std::string_view path) {
  auto runs = Sys().RunAll({{.program = kLxcPath,
                             .args = {"file", "pull", name + std::string(path), "-"},
                             .capture = Capture::kStdout,
                             .output_limit = kContainerFileLimit}});
  ProcessResult& run = runs.front();
  if (!run.status && !IsOutputCut(run.status.error())) {
    return std::nullopt;
  }
  return std::move(run.output);
}

// The settings file and host name of every running container (or of those
// of `only`), a few files at a time.
void ReadContainerFiles(std::vector<Container>& containers,
                        const std::optional<std::vector<std::string>>& only) {
  std::vector<Container*> running;
  for (auto& container : containers) {
    if (container.state == "RUNNING" &&
        (!only || std::find(only->begin(), only->end(), container.name) != only->end())) {
      running.push_back(&container);
    }
  }
  // Both files of every container at the same time: each read is one
  // call of LXD's client, mostly its start.
  InParallel(2 * running.size(), [&](size_t i) {
    Container& container = *running[i / 2];
    if (i % 2 == 0) {
      container.settings = PullFile(container.name, kProxySettingsPath);
    } else {
      container.hostname = PullFile(container.name, kHostnamePath);
    }
  });
  for (Container* container : running) {
    container->files_read = true;
  }
}

}  // namespace

bool IsTenantAddress(const IPv4Network& network, const std::string& address) {
  if (!network.Contains(address)) {
    return false;
  }
  auto host = ParseIPv4Network(address + "/32");
  if (!host) {
    return false;
  }
  const uint32_t mask = network.prefix == 0 ? 0 : ~uint32_t{0} << (32 - network.prefix);
  const uint32_t base = network.address & mask;
  const uint32_t broadcast = base | ~mask;
  const bool own = host->address == base || host->address == broadcast;
  return network.prefix >= 31 || (!own && host->address != network.address);
}

void PlaceAddress(Container& container, const IPv4Network& network) {
  container.address.clear();
  container.stray_address.clear();
  container.reported_address.clear();
  container.extra_addresses.clear();
  std::vector<std::string> not_a_tenants;  // in the network, but its own or the host's
  for (const auto& address : container.nic_addresses) {
    if (!IsTenantAddress(network, address)) {
      if (network.Contains(address)) {
        not_a_tenants.push_back(address);
      }
      continue;
    }
    if (container.reported_address.empty()) {
      container.reported_address = address;
    } else {
      container.extra_addresses.push_back(address);
    }
  }
  if (!container.reported_address.empty()) {
    container.extra_addresses.insert(container.extra_addresses.end(), not_a_tenants.begin(),
                                     not_a_tenants.end());
  }
  if (!container.pinned_address.empty() && IsTenantAddress(network, container.pinned_address)) {
    if (!container.nic_addresses.empty()) {
      container.address = container.pinned_address;
    }
    return;
  }
  container.address = container.reported_address;
  if (container.address.empty() && !container.nic_addresses.empty()) {
    container.stray_address = container.nic_addresses.front();
  }
}

Result<std::vector<Container>> ParseLxdList(std::string_view json, const IPv4Network& network) {
  Json list = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!list.is_array()) {
    return fail("lxc list: not a JSON list of instances");
  }
  std::vector<Container> containers;
  for (const auto& instance : list) {
    Container container;
    container.name = TextOf(instance, "name");
    if (container.name.empty()) {
      return fail("lxc list: an instance without a name");
    }
    container.state = Upper(TextOf(instance, "status"));
    const Json empty;
    auto member = [&](const char* key) -> const Json& {
      auto it = instance.find(key);
      return it == instance.end() ? empty : *it;
    };
    container.nic_addresses = NicAddresses(instance);
    const Json& config = member("expanded_config");
    container.memory = TextOf(config, "limits.memory");
    container.memory_enforce = TextOf(config, "limits.memory.enforce");
    container.cpu_allowance = TextOf(config, "limits.cpu.allowance");
    container.processes = TextOf(config, "limits.processes");
    container.disk_size = RootDiskSize(member("expanded_devices"));
    ReadNic(member("expanded_devices"), config, container);
    if (const Json& own = member("devices"); own.is_object() && !container.nic_name.empty()) {
      container.nic_own = own.contains(container.nic_name);
    }
    container.uuid = TextOf(config, "volatile.uuid");
    container.backup_of = TextOf(member("config"), std::string(kBackupOfKey).c_str());
    if (const Json& snapshots = member("snapshots"); snapshots.is_array()) {
      for (const auto& snapshot : snapshots) {
        std::string name = TextOf(snapshot, "name");
        // Some versions of LXD name a snapshot with its container's name.
        if (const size_t slash = name.rfind('/'); slash != std::string::npos) {
          name.erase(0, slash + 1);
        }
        if (!name.empty()) {
          container.snapshots.push_back(std::move(name));
        }
      }
    }
    PlaceAddress(container, network);
    // A single host shows "none" (or nothing) where a cluster names the member.
    container.location = TextOf(instance, "location");
    if (container.location == "none") {
      container.location.clear();
    }
    containers.push_back(std::move(container));
  }
  return containers;
}

Result<std::vector<DomainRow>> ParseDomainDump(std::string_view text) {
  bool empty = false;
  TRY_ASSIGN(auto pairs, DumpPairs(text, {}, &empty));
  std::vector<DomainRow> rows;
  std::optional<std::string_view> domain;
  for (const auto& pair : pairs) {
    if (pair.key == "attributes") {
      break;
    }
    if (pair.key == "domain") {
      domain = pair.value;
    } else if (pair.key == "did" && domain) {
      rows.push_back({std::string(*domain), std::string(pair.value)});
      domain.reset();
    }
  }
  return rows;
}

Result<std::vector<DispatcherRow>> ParseDispatcherList(std::string_view text) {
  bool empty = false;
  TRY_ASSIGN(auto pairs, DumpPairs(text,
                                   {"404 - No destination sets", "500 - No Destination Sets",
                                    "404 - No Destination Sets"},
                                   &empty));
  std::vector<DispatcherRow> rows;
  std::string_view setid;
  for (const auto& pair : pairs) {
    if (pair.key == "ID") {
      setid = pair.value;
    } else if (pair.key == "URI") {
      rows.push_back({std::string(setid), std::string(pair.value)});
    }
  }
  return rows;
}

Result<std::string> ParseTranslation(std::string_view text) {
  bool empty = false;
  TRY_ASSIGN(auto pairs,
             // No rule matched, no rules at all, or no dialplan 1 loaded yet:
             // the number reaches no tenant.
             DumpPairs(text,
                       {"500 - No translation", "400 - Empty translation table",
                        "500 - Dialplan ID not matched"},
                       &empty));
  for (const auto& pair : pairs) {
    if (pair.key == "Attributes") {
      return std::string(pair.value);
    }
  }
  return std::string();
}

namespace {

// The value of KEY in a reply of pairs; nullopt for any "error:" reply (no
// such key, prefix or structure: a configuration without it).
std::optional<std::string> ReplyValue(std::string_view text, std::string_view key) {
  bool empty = false;
  auto pairs = DumpPairs(text, {}, &empty);
  if (!pairs) {
    return std::nullopt;
  }
  for (const auto& pair : *pairs) {
    if (pair.key == key) {
      return std::string(pair.value);
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> ParseKamcmdReplies(std::string_view text,
                                            const std::vector<std::string>& lines) {
  constexpr std::string_view kPrompt = "kamcmd> ";
  std::vector<std::string> replies(lines.size());
  // Where the prompt line of `line` begins, at or after `from`, and where
  // its reply begins.
  auto prompt = [&](size_t from, const std::string& line) -> std::pair<size_t, size_t> {
    const std::string wanted = std::string(kPrompt) + line + "\n";
    for (size_t at = text.find(wanted, from); at != std::string_view::npos;
         at = text.find(wanted, at + 1)) {
      if (at == 0 || text[at - 1] == '\n') {
        return {at, at + wanted.size()};
      }
    }
    return {std::string_view::npos, std::string_view::npos};
  };
  if (lines.empty()) {
    return replies;
  }
  auto [begin, reply] = prompt(0, lines.front());
  for (size_t i = 0; i < lines.size() && begin != std::string_view::npos; ++i) {
    std::pair<size_t, size_t> next{std::string_view::npos, std::string_view::npos};
    size_t end = text.size();
    if (i + 1 < lines.size()) {
      next = prompt(reply, lines[i + 1]);
      end = std::min(next.first, text.size());
    } else if (text.ends_with(kPrompt) &&
               (text.size() == kPrompt.size() || text[text.size() - kPrompt.size() - 1] == '\n')) {
      // The prompt kamcmd printed before it read the end of its input.
      end = std::max(reply, text.size() - kPrompt.size());
    }
    replies[i] = std::string(text.substr(reply, end - reply));
    begin = next.first;
    reply = next.second;
  }
  return replies;
}

std::optional<std::string> ParseHashEntry(std::string_view text) {
  return ReplyValue(text, "value");
}

std::optional<std::string> ParsePrefixMatch(std::string_view text) {
  return ReplyValue(text, "TVALUE");
}

namespace {

// In a reply listing several structures, each beginning with `name_key`:
// the whole number under `count_key` of the one named `name`.
std::optional<size_t> CountOf(std::string_view text, std::string_view name_key,
                              std::string_view name, std::string_view count_key) {
  bool empty = false;
  auto pairs = DumpPairs(text, {}, &empty);
  if (!pairs) {
    return std::nullopt;
  }
  bool inside = false;
  for (const auto& pair : *pairs) {
    if (pair.key == name_key) {
      inside = pair.value == name;
    } else if (inside && pair.key == count_key) {
      size_t count = 0;
      const char* end = pair.value.data() + pair.value.size();
      auto [ptr, ec] = std::from_chars(pair.value.data(), end, count);
      if (ec != std::errc() || ptr != end) {
        return std::nullopt;
      }
      return count;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<size_t> ParseHashCount(std::string_view text) {
  return CountOf(text, "name", kDidHashName, "all");
}

std::optional<size_t> ParseTreeCount(std::string_view text) {
  return CountOf(text, "table", kDidTreeName, "nritems");
}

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

namespace {

Result<std::vector<Container>> List(const std::vector<std::string>& args,
                                    const IPv4Network& network) {
  auto listing = Sys().Run(kLxcPath, args, Capture::kStdout);
  if (!listing.status) {
    return failf("lxc list: {}", listing.status.error().message);
  }
  return ParseLxdList(listing.output, network);
}

}  // namespace

Result<std::vector<Container>> ListContainers(const IPv4Network& network) {
  return List({"list", "--format", "json"}, network);
}

Result<std::optional<Container>> FindContainer(const std::string& name,
                                               const IPv4Network& network) {
  TRY_ASSIGN(auto containers, List({"list", "--format", "json", "^" + name + "$"}, network));
  for (auto& container : containers) {
    if (container.name == name) {
      return std::move(container);
    }
  }
  return std::nullopt;
}

void MarkOfflineMembers(std::vector<Container>& containers,
                        const std::map<std::string, std::string>& statuses) {
  for (auto& container : containers) {
    if (container.location.empty()) {
      continue;
    }
    auto status = statuses.find(container.location);
    container.member_status = status == statuses.end() ? "" : status->second;
    container.member_offline = container.state == "ERROR";
  }
}

namespace {

// Only a container that LXD shows in error on a member makes the members
// worth asking about: a healthy cluster costs no extra call.
Status MarkUnreachable(std::vector<Container>& containers) {
  const bool doubtful = std::any_of(containers.begin(), containers.end(), [](const Container& c) {
    return !c.location.empty() && c.state == "ERROR";
  });
  if (!doubtful) {
    return {};
  }
  TRY_ASSIGN(const auto members, ClusterMembers());
  std::map<std::string, std::string> statuses;
  for (const auto& member : members) {
    statuses[member.name] = member.status;
  }
  MarkOfflineMembers(containers, statuses);
  return {};
}

}  // namespace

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
                     [&](const Container& c) {
                       return c.address.empty() && !c.hwaddr.empty() && !c.network.empty() &&
                              !registered.contains(c.name);
                     });
}

Result<std::map<std::string, std::string>> ParseLeases(std::string_view json) {
  Json list = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!list.is_array()) {
    return fail("lxc network list-leases: not a JSON list of leases");
  }
  std::map<std::string, std::string> leases;
  for (const auto& lease : list) {
    std::string hwaddr = TextOf(lease, "hwaddr");
    std::string address = TextOf(lease, "address");
    if (hwaddr.empty() || !IPv4Val(address)) {
      continue;
    }
    std::transform(hwaddr.begin(), hwaddr.end(), hwaddr.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    leases[hwaddr] = address;
  }
  return leases;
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
      auto run =
          Sys().Run(kLxcPath, {"network", "list-leases", container.network, "--format", "json"},
                    Capture::kStdout);
      if (run.status) {
        if (auto leases = ParseLeases(run.output)) {
          it->second = std::move(*leases);
        }
      }
    }
    if (it->second) {
      if (auto lease = it->second->find(container.hwaddr); lease != it->second->end()) {
        container.lease_address = lease->second;
      }
    }
  }
}

// One key of a network as LXD gives it; nullopt when LXD cannot tell (a
// network it does not manage).
std::optional<std::string> NetworkKey(const std::string& network, const std::string& key) {
  auto run = Sys().Run(kLxcPath, {"network", "get", network, key}, Capture::kStdout);
  if (!run.status) {
    return std::nullopt;
  }
  return std::string(TrimSpace(run.output));
}

void ReadNetworks(Snapshot& snapshot) {
  auto addressed = [](const std::optional<std::string>& value) {
    return value && !value->empty() && *value != "none";
  };
  for (const auto& container : snapshot.containers) {
    if (container.network.empty() || snapshot.networks.contains(container.network)) {
      continue;
    }
    NetworkAddressing& network = snapshot.networks[container.network];
    const auto ipv4 = NetworkKey(container.network, "ipv4.address");
    network.known = ipv4.has_value();
    network.ipv4 = addressed(ipv4);
    network.ipv6 = network.ipv4 && addressed(NetworkKey(container.network, "ipv6.address"));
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
  TRY_ASSIGN(snapshot.containers, ListContainers(network));
  TRY(MarkUnreachable(snapshot.containers));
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
