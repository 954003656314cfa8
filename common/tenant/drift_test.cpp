/*
 * Checks Compare and Unlimited on snapshots built in memory, with no services running. Clean
 * builds two tenants that yield no finding, Reload makes Kamailio's loaded state match the tables,
 * and AddFront adds a second front in the same state. The Compare tests each alter a fresh Clean
 * snapshot and look at the resulting report; the last test hands Unlimited its own tenant list.
 * Order matters: a case that edits the tables calls Reload afterwards when it wants database
 * findings alone, and a case about Kamailio edits the loaded state or the counts by themselves.
 */
#include "common/tenant/drift.h"

#include <algorithm>
#include <functional>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/apache.h"
#include "common/pbx.h"

namespace zarn::drift {
namespace {

using inventory::Snapshot;
using enum Service;

constexpr char kFqdn[] = "pbx.example.net";
constexpr char kBridge[] = "10.0.3.1";

// Reloaded: Kamailio holds what the tables hold, and routes each sample
// number to its did.
void Reload(Snapshot& s) {
  // Assigns the whole loaded state anew, so entry counts and rule answers from an earlier call are
  // dropped. The tables are copied: a later edit of s.domains or s.dispatcher is not seen here
  // until Reload runs again.
  s.loaded = {s.domains, s.dispatcher, true, {}};
  for (const auto& [did, number] : s.rule_samples) {
    // The key is the did whose sample was asked about, the value is the did that answered. Equal
    // means in step; cases overwrite the value with "" for no rule, or with "2" for an answer from
    // another tenant.
    s.loaded.rules[did] = did;
  }
  // Without counts from the database the loaded counts stay unset. With them, the hash takes the
  // exact numbers and the tree the prefixes, which are compared separately.
  if (s.did_counts) {
    s.loaded.hash_entries = s.did_counts->exact;
    s.loaded.tree_entries = s.did_counts->prefixes;
  }
}

// One running tenant web01 at 10.0.3.15 (did 1, two DID rules) exactly as
// the tool writes it, and a stopped one, web02 (did 2, address 10.0.3.16),
// whose files are not read.
Snapshot Clean() {
  // The uuids, addresses, dids and names below have to agree across all the tables; one that
  // differs would put a finding into every case that starts from here.
  Snapshot s;
  s.fqdn = kFqdn;
  s.bridge = kBridge;
  // The uuid is repeated in web01's tenant row below. That identity, not the name or the address,
  // is what ties a container to its records after a rename.
  lxd::Container web01{
      .name = "web01", .state = "RUNNING", .address = "10.0.3.15", .uuid = "u-web01"};
  // Says the two values below were really read, so that missing settings count as a finding
  // (SettingsMissing). web02 leaves it unset, and its empty settings and host name yield nothing.
  web01.files_read = true;
  web01.settings = ProxySettings(kBridge, "web01", kFqdn);
  // Ends in a newline as the file in the container does; the comparison ignores it, and findings
  // show the name without it.
  web01.hostname = "web01\n";
  // Has no address, as it is stopped. What is expected of its site comes from the address its rows
  // name, 10.0.3.16.
  lxd::Container web02{.name = "web02", .state = "STOPPED", .uuid = "u-web02"};
  s.containers = {web01, web02};
  // Each tenant has three rows under its did: the bare name, the name under the host's FQDN, and
  // the address. Cases reach them by position, so domains[1] must stay web01's FQDN row.
  s.domains = {{"web01", "1"}, {"web01.pbx.example.net", "1"}, {"10.0.3.15", "1"},
               {"web02", "2"}, {"web02.pbx.example.net", "2"}, {"10.0.3.16", "2"}};
  // The value repeats the did, which is what marks the rows of a did as a tenant's registration.
  // web01's row comes first, and SetidMissing erases it by that position.
  s.attrs = {{"1", "setid", "1"}, {"2", "setid", "2"}};
  s.dispatcher = {{"1", "sip:10.0.3.15:5060"}, {"2", "sip:10.0.3.16:5060"}};
  // The did, name, uuid and address of each tenant. The orphan tests clear these rows to get
  // records that name no identity.
  s.tenant_rows = {{"1", "web01", "u-web01", "", "10.0.3.15"},
                   {"2", "web02", "u-web02", "", "10.0.3.16"}};
  s.network = "10.0.3.0/24";
  // Only did 1 has rules. The report gives their number as Tenant::rules, and the sample number
  // below stands for them when Kamailio's answer is checked.
  s.rules = {{"1", 2}};
  s.rule_samples = {{"1", "4930123"}};
  // One exact number and one prefix. Reload copies both into the loaded state, so a case that
  // changes only one side gets a finding such as expected 0, found 1.
  s.did_counts = inventory::DidCounts{.exact = 1, .prefixes = 1};
  s.sites = {{"web01", SiteContent("web01.pbx.example.net", "10.0.3.15"), true},
             {"web02", SiteContent("web02.pbx.example.net", "10.0.3.16"), true}};
  s.default_https_site = true;
  // Has to come last, since it copies the domains, dispatcher rows, rule samples and counts filled
  // in above.
  Reload(s);
  return s;
}

// Another front f2 that serves exactly what this one does.
inventory::FrontState& AddFront(Snapshot& s) {
  // Takes copies of the loaded state and the sites as they are now. A later change to this front's
  // own does not reach f2, so a case can make either front differ alone.
  inventory::FrontState front{.front = "f2", .fqdn = s.fqdn, .loaded = s.loaded};
  for (const auto& site : s.sites) {
    front.sites.push_back(site);
  }
  front.default_https_site = true;
  s.fronts.push_back(std::move(front));
  // The reference points into s.fronts, so adding another front may leave it dangling. Callers
  // must bind it with auto&, as a plain auto would change a copy.
  return s.fronts.back();
}

template <class Rows, class Pred>
void EraseIf(Rows& rows, Pred pred) {
  std::erase_if(rows, pred);
}

// One row of kCases: a change to the Clean snapshot and what Compare must then report.
struct Case {
  std::string name;
  std::function<void(Snapshot&)> drift;
  // The complete list in report order: those of tenants by name, then those under "-". For one
  // service, this front's finding comes before another front's.
  std::vector<Finding> findings;
  // Stays ok where the findings are web02's or belong to no tenant, as these must not change
  // web01's status.
  std::string web01_status = "ok";
};

class CompareTest : public ::testing::TestWithParam<Case> {};

// Compares the whole vector, so a finding too many, one missing or one out of order fails just as
// a wrong text does.
TEST_P(CompareTest, NamesExactlyTheDrift) {
  Snapshot s = Clean();
  GetParam().drift(s);
  Report report = Compare(s);
  EXPECT_EQ(report.findings, GetParam().findings);
  // Looked up by name, because cases add and remove containers and the position of web01 among the
  // sorted tenants is not fixed.
  auto web01 = std::find_if(report.tenants.begin(), report.tenants.end(),
                            [](const Tenant& t) { return t.name == "web01"; });
  // Has to stop the test here, since the next line dereferences the iterator.
  ASSERT_NE(web01, report.tenants.end());
  EXPECT_EQ(StatusWord(web01->status), GetParam().web01_status);
}

const Case kCases[] = {
    {"Clean", [](Snapshot&) {}, {}},
    {"DomainRowDeleted",
     [](Snapshot& s) {
       // Kamailio's loaded domains are compared with the tables, not with the names a tenant
       // should have. After Reload it lacks the row too and is in step, which leaves the database
       // finding alone.
       EraseIf(s.domains, [](auto& r) { return r.domain == "web01.pbx.example.net"; });
       Reload(s);
     },
     {{"web01", kDatabase, "domain row web01.pbx.example.net", "none"}},
     "drift"},
    {"DispatcherPointsElsewhere",
     [](Snapshot& s) {
       // Row 0 is web01's. The reload makes Kamailio hold the wrong destination as well, so only
       // the database is at fault.
       s.dispatcher[0].destination = "sip:10.0.3.99:5060";
       Reload(s);
     },
     {{"web01", kDatabase, "dispatcher sip:10.0.3.15:5060", "sip:10.0.3.99:5060"}},
     "drift"},
    {"SetidMissing",
     [](Snapshot& s) {
       s.attrs.erase(s.attrs.begin());
       Reload(s);
     },
     {{"web01", kDatabase, "domain_attrs setid 1", "setid none"}},
     "drift"},
    {"KamailioNotReloadedAfterRegistration",
     [](Snapshot& s) { std::erase_if(s.loaded.domains, [](auto& r) { return r.did == "1"; }); },
     {{"web01", kKamailio, "domain loaded: 10.0.3.15, web01, web01.pbx.example.net", "none"}},
     "drift"},
    {"DialplanNotReloaded",
     [](Snapshot& s) { s.loaded.rules["1"] = ""; },
     {{"web01", kKamailio, "dialplan loaded: 4930123 -> did 1", "4930123 -> no rule"}},
     "drift"},
    {"DialplanAnswersForAnotherTenant",
     [](Snapshot& s) { s.loaded.rules["1"] = "2"; },
     {{"web01", kKamailio, "dialplan loaded: 4930123 -> did 1", "4930123 -> did 2"}},
     "drift"},
    {"RulesNotProbedInAListing",
     [](Snapshot& s) {
       // Not having asked differs from getting no answer: with this flag off the missing rule
       // results are no finding, whereas an empty answer with it on reads "no rule".
       s.loaded.rules_probed = false;
       s.loaded.rules.clear();
     },
     {}},
    {"AddressOutsideTheTenantNetworkIsOneFindingAndNothingElse",
     [](Snapshot& s) {
       s.containers[0].address = "";
       s.containers[0].nic_addresses = {"172.17.0.1"};
       s.containers[0].stray_address = "172.17.0.1";
     },
     {{"web01", kLxd, "an address in the tenant network 10.0.3.0/24", "address 172.17.0.1"}},
     "drift"},
    {"HostNameWithControlCharactersIsQuotedAsItIs",
     [](Snapshot& s) { s.containers[0].hostname = "web01\nweb02 pbx x y\n"; },
     {{"web01", kContainer, "host name web01", "host name web01\nweb02 pbx x y"}},
     "drift"},
    {"SiteRemoved",
     [](Snapshot& s) { s.sites.erase(s.sites.begin()); },
     {{"web01", kApache, "site container-web01.conf", "none"}},
     "drift"},
    {"SiteDisabled",
     [](Snapshot& s) { s.sites[0].enabled = false; },
     {{"web01", kApache, "site container-web01.conf enabled", "disabled"}},
     "drift"},
    {"SiteOfAnotherAddress",
     [](Snapshot& s) { s.sites[0].content = SiteContent("web01.pbx.example.net", "10.0.3.77"); },
     {{"web01", kApache, "site web01.pbx.example.net -> \"http://10.0.3.15/\"",
       "site web01.pbx.example.net -> \"http://10.0.3.77/\""}},
     "drift"},
    {"SettingsEdited",
     [](Snapshot& s) { s.containers[0].settings = ProxySettings("10.9.9.9", "web01", kFqdn); },
     {{"web01", kPbx, "settings outboundproxy=10.0.3.1,force fromdomain=web01.pbx.example.net",
       "settings outboundproxy=10.9.9.9,force fromdomain=web01.pbx.example.net"}},
     "drift"},
    {"SettingsMissing",
     [](Snapshot& s) { s.containers[0].settings.reset(); },
     {{"web01", kPbx, "settings outboundproxy=10.0.3.1,force fromdomain=web01.pbx.example.net",
       "none"}},
     "drift"},
    {"HostNameNotTheContainers",
     [](Snapshot& s) { s.containers[0].hostname = "old01\n"; },
     {{"web01", kContainer, "host name web01", "host name old01"}},
     "drift"},
    {"AddressChangedAfterRestart",
     [](Snapshot& s) { s.containers[0].address = "10.0.3.99"; },
     {{"web01", kDatabase, "domain row 10.0.3.99", "none"},
      {"web01", kDatabase, "domain row 10.0.3.99", "domain row 10.0.3.15"},
      {"web01", kDatabase, "dispatcher sip:10.0.3.99:5060", "sip:10.0.3.15:5060"},
      {"web01", kApache, "site web01.pbx.example.net -> \"http://10.0.3.99/\"",
       "site web01.pbx.example.net -> \"http://10.0.3.15/\""}},
     "drift"},
    {"RowsUnderTwoDids",
     [](Snapshot& s) {
       // Moves web01.pbx.example.net from did 1 to did 2, so web01's names are found under both
       // dids, and the single finding lists them.
       s.domains[1].did = "2";
       Reload(s);
     },
     // web02's did now also holds web01's tenant domain: web01's row, not
     // a stale address of web02's.
     {{"web01", kDatabase, "rows under one did", "dids 1, 2"}},
     "drift"},
    {"RulesOfADeletedTenant",
     [](Snapshot& s) {
       // Did 7 has a rule count but no sample number, so Reload adds no answer for it and Kamailio
       // has nothing to be compared on.
       s.rules["7"] = 3;
       Reload(s);
     },
     {{"-", kDatabase, "DID rules of a tenant",
       "3 rules under did 7, which belongs to no tenant"}}},
    {"LoadedDataOfADeletedTenant",
     [](Snapshot& s) {
       // Did 9 is put into the loaded state only, with no Reload, which would wipe it. Its domain
       // and its dispatcher entry are joined in one finding.
       s.loaded.domains.push_back({"gone", "9"});
       s.loaded.dispatcher.push_back({"9", "sip:10.0.3.50:5060"});
     },
     {{"-", kKamailio, "nothing loaded for did 9", "domain gone; dispatcher sip:10.0.3.50:5060"}}},
    {"RecordsOfANameWithoutContainer",
     [](Snapshot& s) {
       s.containers.pop_back();  // web02's container is gone, its records stay
     },
     {{"web02", kDatabase, "no rows of web02", "did 2: 10.0.3.16, web02, web02.pbx.example.net"},
      {"web02", kApache, "no site of web02", "site container-web02.conf"}}},
    {"NoDefaultHttpsSite",
     [](Snapshot& s) { s.default_https_site = false; },
     {{"-", kApache, "a default HTTPS site loaded before the tenants' sites", "none"}}},
    {"ContainerWithoutRecordsIsUnconfiguredNotAFinding",
     [](Snapshot& s) { s.containers.push_back({.name = "new01", .state = "STOPPED"}); },
     {}},
    {"StoppedTenantIsComparedWithTheAddressItsRowsName",
     [](Snapshot& s) { s.sites[1].content = SiteContent("web02.pbx.example.net", "10.0.3.17"); },
     {{"web02", kApache, "site web02.pbx.example.net -> \"http://10.0.3.16/\"",
       "site web02.pbx.example.net -> \"http://10.0.3.17/\""}}},
    {"TenantOnAnOfflineMemberIsOneFindingAndUnreachable",
     [](Snapshot& s) {
       // Replaces the whole container, so its address, uuid, files and settings are gone too. The
       // disabled site below adds no finding, because an offline member ends the comparison for
       // this tenant.
       auto& web01 = s.containers[0];
       web01 = {.name = "web01",
                .state = "ERROR",
                .location = "m2",
                .member_offline = true,
                .member_status = "Offline"};
       // Its records may be anything meanwhile: nothing of it can be compared.
       s.sites[0].enabled = false;
     },
     {{"web01", kLxd, "member m2 online", "member m2 offline: the container cannot be reached"}},
     "unreachable"},
    {"RowsOfOtherShapesAreNotTheTools",
     [](Snapshot& s) {
       // A carrier's dispatcher set and the proxy's own domains.
       s.dispatcher.push_back({"50", "sip:203.0.113.5:5060", "carrier gw"});
       // A did that is empty or "0" here has no setid row and no tenant's default destination, so
       // it lacks the shape of a registration and is passed over.
       s.domains.push_back({"pbx.example.net", ""});
       s.domains.push_back({"localhost", "0"});
       Reload(s);
     },
     {}},
    {"AliasRowsOfTheOperatorAreKept",
     [](Snapshot& s) {
       // Extra domains and attributes under a tenant's own did are tolerated as long as the
       // expected rows are there. Only an outdated address among them would be a finding, as in
       // AddressChangedAfterRestart.
       s.domains.push_back({"support", "1"});
       s.domains.push_back({"sip.customer.example", "1"});
       s.attrs.push_back({"1", "lang", "de"});
       Reload(s);
     },
     {}},
    {"StoppedTenantsAddressIsARunningContainersNow",
     [](Snapshot& s) {
       // new03 has no records and gets no finding of its own. The conflict is reported on web02,
       // whose rows would send its calls to new03.
       s.containers.push_back({.name = "new03", .state = "RUNNING", .address = "10.0.3.16"});
     },
     {{"web02", kDatabase, "address 10.0.3.16 of web02 alone",
       "10.0.3.16 is the address of running container new03"}}},
    {"RenameThatStoppedAfterLxd",
     [](Snapshot& s) {
       // Only LXD knows the new name; the uuid u-web02 still matches the tenant row. The old name
       // is reported as an orphan and the new one as the target of an unfinished rename.
       s.containers[1].name = "web09";
       s.containers[1].lease_address = "10.0.3.16";
     },
     {{"web02", kDatabase, "no rows of web02", "did 2: 10.0.3.16, web02, web02.pbx.example.net"},
      {"web02", kApache, "no site of web02", "site container-web02.conf"},
      {"web09", kDatabase, "records of web09",
       "records of web02 at its address: a rename to web09 that stopped half-way"}}},
    {"RenameThatStoppedBeforeTheSite",
     [](Snapshot& s) {
       s.containers[1].name = "web09";
       for (auto& row : s.domains) {
         if (row.domain.starts_with("web02")) {
           // Swaps the first five characters, so web02.pbx.example.net becomes
           // web09.pbx.example.net. The address row does not start with web02 and stays as it is.
           row.domain.replace(0, 5, "web09");
         }
       }
       // With all rows under the new name, only the site still carries web02, and the rename is
       // recognised by the address in that site.
       s.tenant_rows[1].name = "web09";  // renamed with its rows
       Reload(s);
     },
     {{"web02", kApache, "no site of web02", "site container-web02.conf"},
      {"web09", kDatabase, "records of web09",
       "site of web02 at its address: a rename to web09 that stopped half-way"}}},
    {"OrphanKnownOnlyByItsTenantDomain",
     [](Snapshot& s) {
       s.containers.pop_back();
       // Takes away the bare name only. The found text lists the rows that remain under did 2, the
       // address and the tenant domain.
       EraseIf(s.domains, [](auto& r) { return r.domain == "web02"; });
       Reload(s);
     },
     {{"web02", kDatabase, "no rows of web02", "did 2: 10.0.3.16, web02.pbx.example.net"},
      {"web02", kApache, "no site of web02", "site container-web02.conf"}}},
    {"SiteChangedWithoutAnApacheReload",
     [](Snapshot& s) { s.apache_reload_pending = true; },
     {{"-", kApache, "Apache reloaded after the last site change",
       "a site changed and Apache has not reloaded since"}}},
    // The hash and the tree hold as many entries as the database gives
    // them; a Kamailio without them (another configuration) is not asked.
    {"PrefixServedAfterItLeftTheDatabase",
     [](Snapshot& s) { s.did_counts->prefixes = 0; },
     {{"-", kKamailio, "DID prefixes loaded in mtree did_prefix: 0", "1"}}},
    {"ExactNumbersNotLoaded",
     [](Snapshot& s) { s.loaded.hash_entries = 0; },
     {{"-", kKamailio, "DID exact numbers loaded in htable did: 1", "0"}}},
    // The counts agree, but a run that changed the rules ended before its
    // reload: a number may still be routed as it was.
    {"RulesChangedWithoutADidReload",
     [](Snapshot& s) { s.did_reload_waiting = true; },
     {{"-", kKamailio, "DID structures reloaded after the last change of the rules",
       "a change of DID rules waits for a reload"}}},
    {"KamailioWithoutTheHashAndTheTree",
     [](Snapshot& s) {
       // An unset count means Kamailio has no such structure and is not compared, though the
       // database counts one of each. A count of 0, as in ExactNumbersNotLoaded, is a real
       // difference.
       s.loaded.hash_entries.reset();
       s.loaded.tree_entries.reset();
     },
     {}},
    {"OtherFrontsTreeHoldsARemovedPrefix",
     [](Snapshot& s) { AddFront(s).loaded.tree_entries = 2; },
     {{"-", kKamailio, "DID prefixes loaded in mtree did_prefix: 1", "2", "f2"}}},
    // Other fronts: their Kamailio and their sites against the same
    // tables, one finding per front that differs, after this front's own.
    {"OtherFrontInStep", [](Snapshot& s) { AddFront(s); }, {}},
    {"OtherFrontsKamailioMissesATenant",
     [](Snapshot& s) { EraseIf(AddFront(s).loaded.domains, [](auto& r) { return r.did == "1"; }); },
     {{"web01", kKamailio, "domain loaded: 10.0.3.15, web01, web01.pbx.example.net", "none", "f2"}},
     "drift"},
    {"OtherFrontsSiteMissingAndOwnSiteDisabled",
     [](Snapshot& s) {
       // The site is erased from f2's copy and the disabling below touches this front's own, which
       // gives two different findings for one tenant, told apart by the front.
       EraseIf(AddFront(s).sites, [](auto& site) { return site.name == "web01"; });
       s.sites[0].enabled = false;
     },
     {{"web01", kApache, "site container-web01.conf enabled", "disabled"},
      {"web01", kApache, "site container-web01.conf", "none", "f2"}},
     "drift"},
    {"OtherFrontsOwnReloadPendingAndNoDefaultSite",
     [](Snapshot& s) {
       auto& front = AddFront(s);
       front.apache_reload_pending = true;
       front.default_https_site = false;
     },
     {{"-", kApache, "a default HTTPS site loaded before the tenants' sites", "none", "f2"},
      {"-", kApache, "Apache reloaded after the last site change",
       "a site changed and Apache has not reloaded since", "f2"}}},
    {"OtherFrontUnreachable",
     [](Snapshot& s) {
       // Only the name and the error are set. The empty sites and loaded data must not be read as
       // everything missing there, so one finding covers the front.
       s.fronts.push_back({.front = "f2", .error = "front f2 could not be reached: No route"});
     },
     {{"-", kFront, "front f2 answers", "front f2 could not be reached: No route"}}},
    {"OtherFrontWithAnotherFqdn",
     [](Snapshot& s) { AddFront(s).fqdn = "f2.example.net"; },
     {{"-", kFront, "FQDN pbx.example.net on front f2", "f2.example.net"}}},
    {"OtherFrontsLoadedDataOfADeletedTenant",
     [](Snapshot& s) {
       // The tables know nothing of did 9 or of the name gone. The site makes gone an orphan
       // tenant, reported first; the loaded domain falls under "-", with "dispatcher none" as f2
       // has no entry for it.
       auto& front = AddFront(s);
       front.loaded.domains.push_back({"gone", "9"});
       front.sites.push_back({"gone", SiteContent("gone.pbx.example.net", "10.0.3.50"), true});
     },
     {{"gone", kApache, "no site of gone", "site container-gone.conf", "f2"},
      {"-", kKamailio, "nothing loaded for did 9", "domain gone; dispatcher none", "f2"}}},
};

// The case name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Drift, CompareTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

TEST(CompareStatusTest, EveryKindOfTenantGetsItsWord) {
  Snapshot s = Clean();
  s.containers.push_back({.name = "new01", .state = "STOPPED"});
  // new01 was appended, so index 1 is still web02. Erasing it leaves web02's records without a
  // container.
  s.containers.erase(s.containers.begin() + 1);  // web02 gone
  // Any other name than web01 is enough for drift, since web01's files count as read.
  s.containers[0].hostname = "x";
  Report report = Compare(s);
  std::vector<std::pair<std::string, std::string>> words;
  for (const auto& tenant : report.tenants) {
    words.emplace_back(tenant.name, StatusWord(tenant.status));
  }
  // Containers and names known only from records are merged into one list sorted by name, so web02
  // appears although it has no container.
  EXPECT_EQ(words, (std::vector<std::pair<std::string, std::string>>{
                       {"new01", "unconfigured"}, {"web01", "drift"}, {"web02", "orphan"}}));
  // Index 1 is web01 in the sorted list above. Its did, rule count and site state are filled in
  // even while it drifts.
  EXPECT_EQ(report.tenants[1].did, "1");
  EXPECT_EQ(report.tenants[1].rules, 2u);
  EXPECT_EQ(report.tenants[1].site, "enabled");
}

TEST(CompareNamedTest, OnlyTheNamedTenantsAndANamedUnconfiguredContainerIsAFinding) {
  Snapshot s = Clean();
  s.containers.push_back({.name = "new01", .state = "STOPPED"});
  s.default_https_site = false;  // host findings, left out when tenants are named
  s.did_counts->prefixes = 0;
  // Index 1 is web02, which is not among the named tenants. Running without an address, it still
  // adds nothing to the report.
  s.containers[1].state = "RUNNING";
  Report report = Compare(s, {"new01", "web01", "nosuch"});
  // In an unrestricted run new01 would only be unconfigured, as a case above shows; being named
  // turns its missing rows into a finding.
  EXPECT_EQ(report.findings,
            (std::vector<Finding>{{"new01", kDatabase, "domain rows of new01", "none"},
                                  {"nosuch", kLxd, "container nosuch", "none"}}));
  // Three names give two tenants: nosuch has neither a container nor records, so it gets its
  // finding but no entry.
  ASSERT_EQ(report.tenants.size(), 2u);
  EXPECT_EQ(StatusWord(report.tenants[0].status), "unconfigured");
}

// What may become of the records of a name without a container: finishing
// its rename, keeping them, or removing them.
TEST(CompareOrphansTest, OnlyRecordsNothingListedHasAPartInArePrunable) {
  // Hides the outer Case within this test. At most one of renamed_to and keep_reason is set in a
  // case; both empty means the records may be removed.
  struct Case {
    std::string name;
    std::function<void(Snapshot&)> change;
    std::string renamed_to;
    std::string keep_reason;
    bool before_the_tenant_table = false;  // no tenant rows: records name no identity
  };
  const Case cases[] = {
      {"ContainerGone", [](Snapshot&) {}, "", ""},
      {"RenamedAndRunning",
       [](Snapshot& s) {
         // Carries the uuid of web02's tenant row and has no records of its own, which together
         // prove the rename.
         s.containers.push_back(
             {.name = "abc", .state = "RUNNING", .address = "10.0.3.16", .uuid = "u-web02"});
       },
       "abc", ""},
      {"RenamedAndStoppedWithItsLease",
       [](Snapshot& s) {
         // A stopped container has no current address, only its lease. The uuid identifies it all
         // the same.
         s.containers.push_back({.name = "web99",
                                 .state = "STOPPED",
                                 .uuid = "u-web02",
                                 .lease_address = "10.0.3.16"});
       },
       "web99", ""},
      {"RenamedAndReaddressed",
       [](Snapshot& s) {
         s.containers.push_back(
             {.name = "abc", .state = "RUNNING", .address = "10.0.3.99", .uuid = "u-web02"});
       },
       "abc", ""},
      // LXD's DHCP server gave the deleted tenant's address to a new
      // container: the records are still nobody's.
      {"ANewContainerGivenItsAddress",
       [](Snapshot& s) {
         s.containers.push_back(
             {.name = "abc", .state = "RUNNING", .address = "10.0.3.16", .uuid = "u-new"});
       },
       "", ""},
      {"ItsIdentityOnAContainerWithRecordsOfItsOwn",
       [](Snapshot& s) { s.containers[0].uuid = "u-web02"; }, "",
       "its tenant row names container web01, which has records of its own"},
      {"AContainerWhoseIdentityIsNotKnown",
       [](Snapshot& s) { s.containers.push_back({.name = "new01", .state = "STOPPED"}); }, "",
       "the identity of container new01 is not known: they may be its own"},
      {"BeforeTheTableAContainerAtItsAddressIsNoProof",
       [](Snapshot& s) {
         // Without tenant rows there is no uuid to compare. A matching address may be the renamed
         // tenant or a newcomer, so the records are kept and no rename is claimed.
         s.containers.push_back({.name = "abc", .state = "RUNNING", .address = "10.0.3.16"});
       },
       "", "its records name the address of containers abc", true},
      {"AStoppedContainerWithoutRecordsMayBeIt",
       [](Snapshot& s) { s.containers.push_back({.name = "new01", .state = "STOPPED"}); }, "",
       "container new01 has no records and its address is not known: they may be its own", true},
      {"TwoContainersAtItsAddresses",
       [](Snapshot& s) {
         s.dispatcher.push_back({"2", "sip:10.0.3.17:5060", "web02 default"});
         s.containers.push_back({.name = "a1", .state = "RUNNING", .address = "10.0.3.16"});
         s.containers.push_back({.name = "a2", .state = "RUNNING", .address = "10.0.3.17"});
       },
       "", "its records name the address of containers a1, a2", true},
      {"ARegisteredTenantTookItsAddress",
       [](Snapshot& s) { s.containers[0].address = "10.0.3.16"; }, "", ""},
      {"ItsRowsNameALiveContainer",
       [](Snapshot& s) {
         // A row under did 2 names a container that exists. That alone keeps the records, although
         // the container is stopped and no address is known.
         s.domains.push_back({"web01x", "2"});
         s.containers.push_back({.name = "web01x", .state = "STOPPED"});
       },
       "", "its records name container web01x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot s = Clean();
    // Must come before the change, so that index 0 is web01 and containers a case appends are not
    // the ones removed.
    s.containers.pop_back();  // web02's container is gone
    if (c.before_the_tenant_table) {
      s.tenant_rows.clear();
    }
    c.change(s);
    Report report = Compare(s);
    auto web02 = std::find_if(report.tenants.begin(), report.tenants.end(),
                              [](const Tenant& t) { return t.name == "web02"; });
    ASSERT_NE(web02, report.tenants.end());
    EXPECT_EQ(StatusWord(web02->status), "orphan");
    EXPECT_EQ(web02->did, "2");
    EXPECT_EQ(web02->renamed_to, c.renamed_to);
    EXPECT_EQ(web02->keep_reason, c.keep_reason);
  }
}

// What a running tenant reports beside its own address: each a finding of
// its own, naming the container that answers for another.
TEST(CompareReportedTest, AnotherAddressThanThePinnedOneMoreAddressesAndOneAddressTwice) {
  struct Change {
    const char* what;
    std::function<void(Snapshot&)> change;
    std::vector<Finding> findings;
  };
  const Change cases[] = {
      {"reported as pinned",
       [](Snapshot& s) {
         // Pinned and reported address agree, the state that must yield no LXD finding.
         s.containers[0].pinned_address = "10.0.3.15";
         s.containers[0].reported_address = "10.0.3.15";
       },
       {}},
      {"the tenant took another address",
       [](Snapshot& s) {
         s.containers[0].pinned_address = "10.0.3.15";
         s.containers[0].reported_address = "10.0.3.99";
       },
       {{"web01", kLxd, "address 10.0.3.15", "reports 10.0.3.99, pinned to 10.0.3.15"}}},
      {"another tenant's address beside its own",
       [](Snapshot& s) {
         // web01 reports its own address and also 10.0.3.16. web02 has to run with that address
         // for the clash to show, and each of the two then gets a finding: web01 for the extra
         // address, web02 for sharing its own.
         s.containers[0].reported_address = "10.0.3.15";
         s.containers[0].extra_addresses = {"10.0.3.16"};
         s.containers[1].state = "RUNNING";
         s.containers[1].address = "10.0.3.16";
         s.containers[1].reported_address = "10.0.3.16";
       },
       {{"web01", kLxd, "one address in the tenant network", "also 10.0.3.16"},
        {"web02", kLxd, "address 10.0.3.16 of web02 alone", "container web01 reports it too"}}},
  };
  for (const Change& c : cases) {
    SCOPED_TRACE(c.what);
    Snapshot s = Clean();
    c.change(s);
    Report report = Compare(s);
    std::vector<Finding> lxd;
    for (const Finding& finding : report.findings) {
      // Keeps the LXD findings only, so that whatever else a change brings about in other services
      // does not affect the case.
      if (finding.service == kLxd) {
        lxd.push_back(finding);
      }
    }
    EXPECT_EQ(lxd, c.findings);
  }
}

TEST(CompareOrphansTest, UnownedDidsCarryWhetherTheyMayGo) {
  Snapshot s = Clean();
  // Did 7 has the shape of a tenant's registration but no domain row, so no name can be tied to it
  // and it counts as unowned.
  s.attrs.push_back({"7", "setid", "7"});
  s.dispatcher.push_back({"7", "sip:10.0.3.15:5060", "old default"});
  // Did 8 has DID rules and nothing else, which is enough to list it as what is left of a tenant.
  s.rules["8"] = 2;
  Report report = Compare(s);
  ASSERT_EQ(report.unowned.size(), 2u);
  EXPECT_EQ(report.unowned[0].did, "7");
  EXPECT_EQ(report.unowned[0].keep_reason, "");  // web01 is registered: no claim on 10.0.3.15
  EXPECT_EQ(report.unowned[1].did, "8");
  EXPECT_EQ(report.unowned[1].keep_reason, "");
}

// A tenant's device on a network LXD addresses: what it lacks is one
// finding (with what a repair may set now), but the port isolation of one
// that runs, which is advice; nothing on a network LXD does not address (a
// cluster's fabric), nor when the networks were not asked about.
TEST(CompareNicTest, WhatADeviceLacksAndWhatWaitsForTheNextStart) {
  // The full set for a network LXD gives IPv4 addresses on. With IPv6 the network asks for
  // security.ipv6_filtering as well, so this set falls short there.
  const std::map<std::string, std::string> secured = {{"security.mac_filtering", "true"},
                                                      {"security.ipv4_filtering", "true"},
                                                      {"security.port_isolation", "true"}};
  // Gives a container a network device on lxdbr0. An empty pin means no ipv4.address is set, and a
  // key that is left out of the map counts as lacking.
  auto device = [](lxd::Container& c, std::string pinned, std::map<std::string, std::string> keys) {
    c.nic_name = "eth0";
    c.network = "lxdbr0";
    c.pinned_address = std::move(pinned);
    c.nic_security = std::move(keys);
  };
  struct Change {
    const char* what;
    std::function<void(Snapshot&)> change;
    std::vector<Finding> findings;
    std::vector<std::string> web01_missing;
    std::vector<Finding> pending;
  };
  const Change cases[] = {
      {"both secured",
       [&](Snapshot& s) {
         device(s.containers[0], "10.0.3.15", secured);
         device(s.containers[1], "10.0.3.16", secured);
       },
       {},
       {},
       {}},
      {"from before pinning: the running one's isolation waits, the stopped one's does not",
       [&](Snapshot& s) {
         // web01 runs, so its port isolation goes to the advice, and its finding names three
         // things. web02 is stopped and gets all four, a key set to "false" counting as lacking
         // just like an absent one.
         device(s.containers[0], "", {});
         device(s.containers[1], "", {{"security.mac_filtering", "false"}});
       },
       {{"web01", kLxd, "network device eth0 pinned and secured",
         "without ipv4.address, security.mac_filtering, security.ipv4_filtering"},
        {"web02", kLxd, "network device eth0 pinned and secured",
         "without ipv4.address, security.mac_filtering, security.ipv4_filtering, "
         "security.port_isolation"}},
       {"ipv4.address", "security.mac_filtering", "security.ipv4_filtering"},
       {{.tenant = "web01"}}},
      {"pinned and filtered by a repair while it ran",
       [&](Snapshot& s) {
         // Everything that can be set while the container runs is there. The missing isolation
         // alone is no finding and leaves nic_missing empty; it shows as pending only.
         auto keys = secured;
         keys.erase("security.port_isolation");
         device(s.containers[0], "10.0.3.15", keys);
         device(s.containers[1], "10.0.3.16", secured);
       },
       {},
       {},
       {{.tenant = "web01"}}},
      {"a network with IPv6",
       [&](Snapshot& s) {
         // Other fields of the network stay as set before the change, so the one missing key is
         // the IPv6 filter, for the running and the stopped container alike.
         s.networks["lxdbr0"].ipv6 = true;
         device(s.containers[0], "10.0.3.15", secured);
         device(s.containers[1], "10.0.3.16", secured);
       },
       {{"web01", kLxd, "network device eth0 pinned and secured",
         "without security.ipv6_filtering"},
        {"web02", kLxd, "network device eth0 pinned and secured",
         "without security.ipv6_filtering"}},
       {"security.ipv6_filtering"},
       {}},
      {"a network LXD does not address: the MAC filter and port isolation, no pin",
       [&](Snapshot& s) {
         // With no addresses from LXD there is nothing to pin and no IPv4 filter to ask for. The
         // MAC filter and the port isolation remain, the latter again as advice for the running
         // web01.
         s.networks["lxdbr0"].ipv4 = false;
         device(s.containers[0], "", {});
         device(s.containers[1], "", {});
       },
       {{"web01", kLxd, "network device eth0 pinned and secured", "without security.mac_filtering"},
        {"web02", kLxd, "network device eth0 pinned and secured",
         "without security.mac_filtering, security.port_isolation"}},
       {"security.mac_filtering"},
       {{.tenant = "web01"}}},
      {"a network LXD does not address, both keys there",
       [&](Snapshot& s) {
         s.networks["lxdbr0"].ipv4 = false;
         const std::map<std::string, std::string> fabric{{"security.mac_filtering", "true"},
                                                         {"security.port_isolation", "true"}};
         device(s.containers[0], "", fabric);
         device(s.containers[1], "", fabric);
       },
       {},
       {},
       {}},
      {"a network LXD did not answer for",
       [&](Snapshot& s) {
         // Resets the entry, which leaves known unset. Nothing can be said about what the devices
         // need, so even a missing MAC filter is not reported.
         s.networks["lxdbr0"] = {};
         device(s.containers[0], "", {});
         device(s.containers[1], "", {});
       },
       {},
       {},
       {}},
      {"the networks not asked about",
       [&](Snapshot& s) {
         // No entry at all for lxdbr0 has the same outcome as an entry that is not known.
         s.networks.clear();
         device(s.containers[0], "", {});
         device(s.containers[1], "", {});
       },
       {},
       {},
       {}},
  };
  for (const Change& c : cases) {
    SCOPED_TRACE(c.what);
    Snapshot s = Clean();
    // Set before the change runs, so that a case can alter, reset or remove the network.
    s.networks["lxdbr0"] = {.known = true, .ipv4 = true};
    c.change(s);
    Report report = Compare(s);
    std::vector<Finding> nic;
    for (const Finding& finding : report.findings) {
      // Selected by the start of the text and not by the service, since LXD findings also cover
      // addresses and missing containers.
      if (finding.expected.starts_with(kNicFinding)) {
        nic.push_back(finding);
      }
    }
    EXPECT_EQ(nic, c.findings);
    // Tenants are sorted by name, so index 0 is web01. Its list never holds
    // security.port_isolation here, because it runs.
    EXPECT_EQ(report.tenants[0].nic_missing, c.web01_missing);
    EXPECT_EQ(report.isolation_pending, c.pending);
  }
}

// Either limit is enough to keep a tenant from taking the host's memory
// or PIDs; the records of a name without a container get no advice.
TEST(UnlimitedTest, AContainerWithNeitherAMemoryNorAProcessLimit) {
  lxd::Container memory{.name = "mem", .memory = "512MiB"};
  lxd::Container processes{.name = "pids", .processes = "500"};
  // A CPU allowance bounds neither memory nor processes, so this container is still advised on.
  lxd::Container cpu_only{.name = "cpu", .cpu_allowance = "50ms/100ms"};
  lxd::Container none{.name = "none"};
  // "gone" has no container, as an orphan does; its null pointer must be skipped and not read. The
  // list is in name order, which the result keeps.
  const std::vector<Tenant> tenants = {{.name = "cpu", .container = &cpu_only},
                                       {.name = "gone"},
                                       {.name = "mem", .container = &memory},
                                       {.name = "none", .container = &none},
                                       {.name = "pids", .container = &processes}};
  // Only the tenant is filled in; the other fields keep their defaults, as the comparison covers
  // the whole Finding.
  EXPECT_EQ(Unlimited(tenants), (std::vector<Finding>{{.tenant = "cpu"}, {.tenant = "none"}}));
}

}  // namespace
}  // namespace zarn::drift
