// What every shared service holds about the tenants, read in one pass: LXD's
// containers (one listing), Kamailio's tables (one query each, read while
// LXD lists), what the running Kamailio has loaded (one dump per module),
// Apache's sites (one directory read each for sites-available and
// sites-enabled), and the PBX settings file and host name inside each
// running container (read several at a time). The comparison with what the
// tool would write is drift.h's.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/host/host.h"
#include "common/kamailio/did_routing.h"
#include "common/lxd/listing.h"
#include "common/util/result.h"

namespace zarn::inventory {

struct DomainRow {
  std::string domain;
  std::string did;  // "" for NULL
};
struct AttrRow {
  std::string did;
  std::string name;
  std::string value;
};
struct DispatcherRow {
  std::string setid;
  std::string destination;
  std::string description;  // read from the table only
};

// What the running Kamailio serves from. Its DID rules are not dumped: the
// dump of a million rules does not fit Kamailio's control-socket reply (nor
// would it under any limit worth setting). Instead each did's newest rule
// (the highest id, so the last one imported) gives one number it matches,
// and Kamailio is asked what its routing makes of that number, in the
// order of the shipped route DID_LOOKUP (the hash of exact numbers, the
// tree of prefixes, dialplan 1): a few short replies per tenant, each
// structure's questions for every tenant through one kamcmd. A check therefore sees rules that
// the database has and Kamailio does not (an import not reloaded, a reload that failed, a Kamailio
// that lost its rules) and rules of one tenant answered for another; it cannot see rules that
// Kamailio still serves after they left the database, nor a partial load that kept each did's
// newest rule.
//
// Besides the samples, Kamailio is asked how many entries its hash of exact
// numbers and its tree of prefixes hold, to be compared with what the
// database gives them: a rule that Kamailio still serves after it left the
// database (or one it never loaded) shows as a count that differs.
struct Loaded {
  std::vector<DomainRow> domains;
  std::vector<DispatcherRow> dispatcher;  // set id and destination URI
  bool rules_probed = false;
  // The did that dialplan 1 answers for each sample number ("": none).
  std::map<std::string, std::string> rules;
  // The entries of the hash "did" and of the tree "did_prefix"; nullopt
  // when not asked or Kamailio has no such structure (a configuration
  // without it).
  std::optional<size_t> hash_entries;
  std::optional<size_t> tree_entries;
};

// What the database gives Kamailio's hash and tree: the distinct exact
// numbers and the distinct prefixes of dialplan 1.
struct DidCounts {
  size_t exact = 0;
  size_t prefixes = 0;
  bool operator==(const DidCounts&) const = default;
};

struct Site {
  std::string name;                    // the tenant: the file is "container-NAME.conf"
  std::optional<std::string> content;  // nullopt: in sites-enabled only (a dangling link)
  bool enabled = false;
};

// Another front's own services, as it reports them: what its Kamailio has
// loaded and its Apache sites.
struct FrontState {
  std::string front;
  std::string error;  // not empty: the front could not be asked, and why
  std::string fqdn;
  Loaded loaded;
  bool loaded_skipped = false;
  std::vector<Site> sites;
  bool default_https_site = false;
  bool apache_reload_pending = false;
};

// What a front is asked for: Kamailio's dumps (or not), and what its
// dialplan 1 answers for each did's sample number.
struct FrontStateRequest {
  bool loaded = true;
  bool probe_rules = true;
  std::map<std::string, std::string> samples;  // did -> number
};

// A tenant as the tool's tenant table records it (common/kamailio/tenant_table.h).
struct TenantRow {
  std::string did;
  std::string name;
  std::string uuid;
  std::string hwaddr;
  std::string address;
};

struct Snapshot {
  std::string fqdn;
  std::string network;  // the tenant network, "10.0.3.0/24"
  std::string bridge;   // the bridge's IPv4 address, every PBX's outbound proxy
  std::vector<lxd::Container> containers;
  std::vector<DomainRow> domains;
  std::vector<AttrRow> attrs;
  std::vector<DispatcherRow> dispatcher;
  // The tool's tenant table; none on a host from before it.
  std::vector<TenantRow> tenant_rows;
  std::map<std::string, size_t> rules;  // DID rules (dialplan 1) counted by attrs
  // A number that each did's newest rule matches (dids whose rule yields
  // none are left out); read only when the rules are probed.
  std::map<std::string, std::string> rule_samples;
  // For a sample that Kamailio routes to another did: the did whose rule
  // wins the number by the precedence (an exact number, then the longest
  // prefix, then the first glob; the first imported of a pattern), as the
  // database gives it; left out when it cannot be told (a regular
  // expression of the operator's comes first).
  std::map<std::string, std::string> rule_winners;
  // The structures Kamailio serves DID numbers from that are missing or not
  // the tool's; read only when the rules are probed.
  std::vector<DidStructureProblem> did_structures;
  // What the hash and the tree should hold; read only when the rules are
  // probed.
  std::optional<DidCounts> did_counts;
  // A run changed DID rules and no round has reloaded the DID structures
  // for it since, while no other run that could still do so lives; read
  // only when the rules are probed.
  bool did_reload_waiting = false;
  Loaded loaded;
  std::vector<Site> sites;  // tenant sites, by name
  // An enabled site that is not a tenant's, loaded before every tenant site,
  // and that serves HTTPS.
  bool default_https_site = false;
  // A site changed and Apache has not reloaded since.
  bool apache_reload_pending = false;
  // What Kamailio has loaded was not asked for (`loaded` is empty).
  bool loaded_skipped = false;
  // The other fronts' own services, in the settings' order; none on a
  // single host.
  std::vector<FrontState> fronts;
  // Each network a container's device is on, by name; read only when asked
  // (GatherScope::networks). A network LXD does not manage is not addressed.
  std::map<std::string, lxd::NetworkAddressing> networks;
};

// What a gathering reads besides LXD's containers, the tables and the sites.
struct GatherScope {
  bool loaded = true;  // Kamailio's dumps
  // Ask Kamailio about each did's DID rules (check); a listing shows only
  // the database's counts.
  bool probe_rules = true;
  // Only these containers' files; nullopt: every running container's.
  std::optional<std::vector<std::string>> files_of;
  // The other fronts' own services (where there are other fronts).
  bool fronts = true;
  // Whether LXD addresses the containers' networks (a check of their
  // devices' keys).
  bool networks = false;
};

// Reads everything once; the four tables in one consistent read. A service
// that cannot be asked is an error; a cluster member that is not online is
// not: its containers are marked.
Result<Snapshot> Gather(const GatherScope& scope = {});

// This front's own services, for another front's check ("front-state").
Result<FrontState> GatherThisFront(const FrontStateRequest& request);
// Both as one line of JSON, and back.
std::string FormatFrontStateRequest(const FrontStateRequest& request);
Result<FrontStateRequest> ParseFrontStateRequest(std::string_view text);
std::string FormatFrontState(const FrontState& state);
Result<FrontState> ParseFrontState(std::string_view text);

// Whether some container's address is worth asking LXD's DHCP leases for: a
// container that does not run and has no records of its own, while records
// of a name without a container exist (they may be its own, under the name
// it had before a rename that stopped half-way).
bool LeasesWanted(const Snapshot& snapshot);

// ---- Parsers of the outside texts (pure) ----

// "kamcmd domain.dump", "kamcmd dispatcher.list". Kamailio's "nothing
// loaded" replies count as empty; any other "error:" line is an error.
Result<std::vector<DomainRow>> ParseDomainDump(std::string_view text);
Result<std::vector<DispatcherRow>> ParseDispatcherList(std::string_view text);
// "kamcmd dialplan.translate 1 s:NUMBER": the rule's attributes (the did);
// "" when no rule matches or dialplan 1 has none loaded.
Result<std::string> ParseTranslation(std::string_view text);
// "kamcmd htable.get did s:NUMBER" and "kamcmd mtree.match did_prefix
// s:DIGITS 0": the tenant did the hash holds for the number and the tree
// for its longest prefix; nullopt when they have none (any "error:" reply:
// no such key or prefix, or a configuration without the structure, whose
// dialplan then answers).
std::optional<std::string> ParseHashEntry(std::string_view text);
std::optional<std::string> ParsePrefixMatch(std::string_view text);
// What kamcmd printed for the questions `lines`, read from its standard
// input one a line (its interactive mode): each reply follows a prompt
// line "kamcmd> " that repeats its question. The replies in the questions'
// order; a question whose prompt is missing has "" (nothing was answered
// from there on).
std::vector<std::string> ParseKamcmdReplies(std::string_view text,
                                            const std::vector<std::string>& lines);
// "kamcmd htable.stats": the entries of the hash "did"; "kamcmd
// mtree.summary did_prefix": the entries of that tree. nullopt when the
// reply has no such structure (or is an "error:" reply).
std::optional<size_t> ParseHashCount(std::string_view text);
std::optional<size_t> ParseTreeCount(std::string_view text);

// Whether Apache would use this enabled site as the default for HTTPS: it
// has a virtual host on port 443.
bool ServesHttps(std::string_view site_content);

}  // namespace zarn::inventory
