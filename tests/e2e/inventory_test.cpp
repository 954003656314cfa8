// list and check of the real binary against the LXD client simulator, the
// private MariaDB and Kamailio (kamcmd is Kamailio's own, so the dumps are
// real), a private site directory and the stand-in site tools and
// systemctl: exact transcripts, and the JSON listing's keys.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/tenant/findings.h"
#include "tests/e2e/host.h"
#include "tests/e2e/tenants.h"
#include "tests/support/prometheus_text.h"

namespace zarn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class InventoryE2E : public WithKamailio {};

// The finding of web01's device when it is the profile's (from before the
// tool pinned devices).
const std::string kUnpinnedWeb01 =
    "web01 lxd: network device eth0 pinned and secured | without ipv4.address, "
    "security.mac_filtering, security.ipv4_filtering";

// Every kind of tenant: wired and running, wired and stopped, a container
// without records, records without a container, and one that drifted.
const std::string kMixedHost =
    R"({"containers": {
  "web01": )" +
    TenantContainer("RUNNING", "10.0.3.15", "web01", Settings("web01"),
                    R"({"limits.memory": "1GiB", "limits.memory.enforce": "hard",
                                    "limits.cpu.allowance": "50ms/100ms"})") +
    R"(,
  "web02": )" +
    TenantContainer("STOPPED", "", "web02", Settings("web02"), R"({"limits.memory": "512MiB"})",
                    "10.0.3.16") +
    R"(,
  "new01": )" +
    TenantContainer("STOPPED", "10.0.3.30", "new01", "") +
    R"(,
  "web03": )" +
    TenantContainer("RUNNING", "10.0.3.18", "web03",
                    "[general](+)\noutboundproxy=10.9.9.9,force\n") +
    "}}";

void SeedMixedHost(Host& host) {
  host.Seed("web01", "10.0.3.15", 1);
  host.Seed("web02", "10.0.3.16", 2);
  host.Seed("gone", "10.0.3.17", 3);
  host.Seed("web03", "10.0.3.18", 4);
  AddRule("4930123*", 1);
  AddRule("4940555[0-9]", 1);
  AddRule("4950*", 3);
  host.DefaultHttpsSite();
  ReloadKamailio();
}

TEST_F(InventoryE2E, ListShowsEveryTenantInEachFormat) {
  Host host(kMixedHost);
  host.RealKamcmd();
  SeedMixedHost(host);

  std::string transcripts;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"list"}, {"list", "--format", "csv"}, {"list", "--format=json"}}) {
    host.ClearEvents();
    RunOutput run = host.Run(args);
    transcripts += Transcript(args, run);
    if (args.back() == "--format=json") {
      auto list = nlohmann::json::parse(run.out, nullptr, false);
      ASSERT_TRUE(list.is_array()) << run.out;
      ASSERT_EQ(list.size(), 5u);
      for (const auto& tenant : list) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : tenant.items()) {
          keys.push_back(key);
        }
        EXPECT_THAT(keys, ::testing::UnorderedElementsAre(
                              "name", "state", "ipv4", "memory", "memory_enforce", "cpu_allowance",
                              "disk", "did", "rules", "site", "status", "location"));
        EXPECT_TRUE(tenant["rules"].is_number_unsigned());
      }
      ExpectGolden("inventory/list.json", run.out);
    }
  }
  ExpectGolden("inventory/list.txt", transcripts);
  // One listing of LXD, the DHCP leases (new01 does not run and has no
  // records, "gone" has records and no container: they might be one), the
  // two dumps (a listing asks Kamailio for no DID rules at all), and then
  // (in any order) the files of the two running containers; nothing
  // changed.
  EXPECT_EQ(InOrderThenSorted(host.Events(), 4),
            Lines({"/usr/bin/lxc list --format json",
                   "/usr/bin/lxc network list-leases lxdbr0 --format json", "kamcmd domain.dump",
                   "kamcmd dispatcher.list", "/usr/bin/lxc file pull web01" + kSettings + " -",
                   "/usr/bin/lxc file pull web01/etc/hostname -",
                   "/usr/bin/lxc file pull web03" + kSettings + " -",
                   "/usr/bin/lxc file pull web03/etc/hostname -"}));
}

TEST_F(InventoryE2E, ListRefusesAnUnknownFormatBeforeReadingAnything) {
  Host host(kMixedHost);
  RunOutput run = host.Run({"list", "--format", "yaml"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "unknown format \"yaml\": table, csv or json\n");
  EXPECT_EQ(host.Events(), "");
}

TEST_F(InventoryE2E, CheckNamesEachFindingAndEndsWithStatusTwo) {
  Host host(kMixedHost);
  host.RealKamcmd();
  SeedMixedHost(host);

  std::string transcripts;
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"check"},
                                             {"check", "web01", "web02"},
                                             {"check", "new01"},
                                             {"check", "--format", "json", "web03"},
                                             {"check", "--format", "json", "web01"},
                                             {"check", "web_1"},
                                             {"check", "--format", "csv"}}) {
    transcripts += Transcript(args, host.Run(args));
  }
  ExpectGolden("inventory/check.txt", transcripts);
  // Nothing was changed: the tables and Kamailio are as seeded.
  EXPECT_EQ(Services().Query("SELECT COUNT(*) FROM domain")[0][0], "12");
}

// The formats a program reads, over the mixed host with findings of every
// kind (web01's site file gone, web03's PBX settings and a host name its
// root user wrote to add a line and a label of metrics): the JSON's keys as
// the manual page lists them, the metrics read back by a strict reader and
// in step with the JSON; each format pinned by a golden file (the metrics'
// time, which is the run's, as TIME).
TEST_F(InventoryE2E, CheckKeepsItsFormatsForPrograms) {
  Host host(kMixedHost);
  host.RealKamcmd();
  SeedMixedHost(host);
  ASSERT_EQ(::unlink(host.SitePath("web01").c_str()), 0);
  host.lxc().SetFile("web03", "/etc/hostname",
                     "web03\"} 1\nzarn_lxc_tenants{status=\"ok\",x=\"\\\"} 9\n");

  RunOutput json = host.Run({"check", "--format", "json"});
  EXPECT_EQ(json.status, 2) << json.err;
  EXPECT_EQ(json.err, "");
  auto findings = nlohmann::ordered_json::parse(json.out, nullptr, false);
  ASSERT_TRUE(findings.is_array()) << json.out;
  for (const auto& finding : findings) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : finding.items()) {
      keys.push_back(key);
      EXPECT_TRUE(value.is_string()) << key;
    }
    std::vector<std::string> documented;
    for (const auto& [key, meaning] : kFindingKeys) {
      documented.emplace_back(key);
    }
    EXPECT_EQ(keys, documented);
  }
  ExpectGolden("inventory/check.json", json.out);

  const auto before = std::chrono::system_clock::now();
  RunOutput metrics = host.Run({"check", "--format", "prometheus"});
  const auto after = std::chrono::system_clock::now();
  EXPECT_EQ(metrics.status, 2) << metrics.err;
  EXPECT_EQ(metrics.err, "");
  auto families = ParsePrometheusText(metrics.out);
  ASSERT_TRUE(families) << families.error().message << "\n" << metrics.out;
  std::map<std::string, double> sums;
  for (const auto& family : *families) {
    EXPECT_EQ(family.type, "gauge");
    for (const auto& sample : family.samples) {
      sums[family.name] += sample.value;
    }
  }
  EXPECT_EQ(sums["zarn_lxc_tenants"], 5);
  EXPECT_EQ(sums["zarn_lxc_findings"], findings.size());
  EXPECT_EQ(sums["zarn_lxc_did_rules"], 3);
  auto seconds = [](auto time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  };
  EXPECT_GE(sums["zarn_lxc_check_timestamp_seconds"], seconds(before));
  EXPECT_LE(sums["zarn_lxc_check_timestamp_seconds"], seconds(after));
  std::string shown = metrics.out;
  const std::string time_line = "\nzarn_lxc_check_timestamp_seconds ";
  if (size_t at = shown.find(time_line); at != std::string::npos) {
    at += time_line.size();
    shown.replace(at, shown.find('\n', at) - at, "TIME");
  }
  ExpectGolden("inventory/check.prom", shown);
}

// One wired running tenant, web01 at 10.0.3.15 with two DID rules, on a host
// with a default HTTPS site; Kamailio has loaded it all.
const std::string kOneTenant = R"({"containers": {"web01": )" +
                               TenantContainer("RUNNING", "10.0.3.15", "web01", Settings("web01")) +
                               "}}";
void SeedOneTenant(Host& host) {
  host.Seed("web01", "10.0.3.15", 1);
  AddRule("4930123*", 1);
  AddRule("4940555[0-9]", 1);
  host.DefaultHttpsSite();
  ReloadKamailio();
}

TEST_F(InventoryE2E, EachSeededDriftIsNamedAloneAndRepairedByFix) {
  const std::string kSite = "container-web01.conf";
  struct Case {
    const char* what;
    std::function<void(Host&)> drift;
    std::vector<std::string> findings;
    std::vector<std::string> fix = {"--fix"};
    const char* rules_after = "2";  // web01's DID rules after the repair
  };
  const Case cases[] = {
      {"clean host", [](Host&) {}, {}},
      {"domain row deleted",
       [](Host&) {
         Services().Exec("DELETE FROM domain WHERE domain = 'web01.pbx.example.net'");
         ReloadKamailio();
       },
       {"web01 database: domain row web01.pbx.example.net | none"}},
      {"name row deleted",
       [](Host&) {
         Services().Exec("DELETE FROM domain WHERE domain = 'web01'");
         ReloadKamailio();
       },
       {"web01 database: domain row web01 | none"}},
      {"dispatcher points elsewhere",
       [](Host&) {
         Services().Exec("UPDATE dispatcher SET destination = 'sip:10.0.3.99:5060'");
         ReloadKamailio();
       },
       {"web01 database: dispatcher sip:10.0.3.15:5060 | sip:10.0.3.99:5060"}},
      {"Kamailio not reloaded",
       [](Host&) {
         Services().Exec("UPDATE dispatcher SET destination = 'sip:10.0.3.99:5060'");
         Services().Exec("UPDATE dispatcher SET destination = 'sip:10.0.3.15:5060'");
         AddRule("4960*", 1);
       },
       {"web01 kamailio: dialplan loaded: 4960 -> did 1 | 4960 -> no rule",
        "- kamailio: DID prefixes loaded in mtree did_prefix: 2 | 1"},
       {"--fix"},
       "3"},
      // web01's sample is its newest rule, the glob: only the tree's count
      // shows that Kamailio still serves the prefix.
      {"rule removed without a reload",
       [](Host&) { Services().Exec("DELETE FROM dialplan WHERE match_exp = '4930123*'"); },
       {"- kamailio: DID prefixes loaded in mtree did_prefix: 0 | 1"},
       {"--fix"},
       "1"},
      // A rule changed by a run killed before its reload: every count
      // agrees, and the wish the run left is what shows it.
      {"rules changed by a run killed before its reload",
       [](Host&) {
         Services().Exec("UPDATE dialplan SET match_exp = '4931*' WHERE match_exp = '4930123*'");
         char host_name[256] = {};
         ::gethostname(host_name, sizeof host_name - 1);
         Services().Exec(
             "CREATE TABLE IF NOT EXISTS zarn_reload_did (id BIGINT NOT NULL AUTO_INCREMENT "
             "PRIMARY KEY, front VARCHAR(64) NOT NULL, KEY (front, id))");
         Services().Exec(std::string("INSERT INTO zarn_reload_did(front) VALUES ('") + host_name +
                         "')");
       },
       {"- kamailio: DID structures reloaded after the last change of the rules | a change of DID "
        "rules waits for a reload"}},
      {"site removed",
       [](Host& h) { ::unlink(h.SitePath("web01").c_str()); },
       {"web01 apache: site container-web01.conf | none"}},
      {"site disabled",
       [kSite](Host& h) { ::unlink((h.enabled_dir() + "/" + kSite).c_str()); },
       {"web01 apache: site container-web01.conf enabled | disabled"}},
      {"settings edited",
       [](Host& h) {
         h.lxc().SetFile("web01", kSettings, "[general](+)\noutboundproxy=10.9.9.9,force\n");
       },
       {"web01 pbx: settings outboundproxy=10.0.3.1,force fromdomain=web01.pbx.example.net | "
        "settings outboundproxy=10.9.9.9,force fromdomain="}},
      {"host name not the container's",
       [](Host& h) { h.lxc().SetFile("web01", "/etc/hostname", "old01\n"); },
       {"web01 container: host name web01 | host name old01"}},
      // A device pinned keeps its address; one from before the tool pinned
      // devices may not: the repair follows it, and pins it there.
      {"address changed after a restart",
       [](Host& h) {
         Unpin(h.lxc(), "web01");
         h.lxc().SetAddress("web01", "10.0.3.42");
       },
       {kUnpinnedWeb01, "web01 database: domain row 10.0.3.42 | none",
        "web01 database: domain row 10.0.3.42 | domain row 10.0.3.15",
        "web01 database: dispatcher sip:10.0.3.42:5060 | sip:10.0.3.15:5060",
        std::string("web01 apache: site web01.pbx.example.net -> \"http://10.0.3.42/\" | ") +
            "site web01.pbx.example.net -> \"http://10.0.3.15/\""}},
      {"rule left for a deleted tenant",
       [](Host&) {
         AddRule("4960*", 9);
         ReloadKamailio();
       },
       {"- database: DID rules of a tenant | 1 rules under did 9, which belongs to no tenant"},
       {"--fix", "--prune"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Host host(kOneTenant);
    host.RealKamcmd();
    SeedOneTenant(host);
    c.drift(host);

    RunOutput check = host.Run({"check", "--format", "json"});
    EXPECT_EQ(Findings(check), c.findings);
    EXPECT_EQ(check.status, c.findings.empty() ? 0 : 2) << check.err;

    std::vector<std::string> fix = {"check"};
    fix.insert(fix.end(), c.fix.begin(), c.fix.end());
    RunOutput fixed = host.Run(fix);
    EXPECT_EQ(fixed.status, 0) << fixed.out << fixed.err;
    EXPECT_EQ(fixed.err, "");

    RunOutput again = host.Run({"check", "--format", "json"});
    EXPECT_EQ(Findings(again), std::vector<std::string>{});
    EXPECT_EQ(again.status, 0);
    // The repair kept the tenant's DID rules.
    EXPECT_EQ(Services().Query("SELECT COUNT(*) FROM dialplan d JOIN domain m ON d.attrs = m.did "
                               "WHERE m.domain = 'web01'")[0][0],
              c.rules_after);
  }
}

// A check probes one sample number per did, however many rules the did
// has, through the route's order: the hash, the tree (where the prefix
// 4950* answers), dialplan 1 (where the glob answers).
TEST_F(InventoryE2E, CheckProbesEachDidsNewestRule) {
  Host host(kMixedHost);
  host.RealKamcmd();
  SeedMixedHost(host);
  host.ClearEvents();
  EXPECT_EQ(host.Run({"check", "web01"}).status, 0);
  // The DHCP leases too: new01 has no records, "gone" no container; and
  // whether LXD addresses the tenants' network.
  EXPECT_EQ(InOrderThenSorted(host.Events(), 3),
            Lines({"/usr/bin/lxc list --format json",
                   "/usr/bin/lxc network list-leases lxdbr0 --format json",
                   "/usr/bin/lxc network get lxdbr0 ipv4.address",
                   "/usr/bin/lxc file pull web01" + kSettings + " -",
                   "/usr/bin/lxc file pull web01/etc/hostname -",
                   "/usr/bin/lxc file pull web03" + kSettings + " -",
                   "/usr/bin/lxc file pull web03/etc/hostname -",
                   "/usr/bin/lxc network get lxdbr0 ipv6.address",
                   "kamcmd dialplan.translate 1 s:49405550", "kamcmd dispatcher.list",
                   "kamcmd domain.dump", "kamcmd htable.get did s:49405550",
                   "kamcmd htable.get did s:4950", "kamcmd htable.stats",
                   "kamcmd mtree.match did_prefix s:49405550 0",
                   "kamcmd mtree.match did_prefix s:4950 0", "kamcmd mtree.summary did_prefix"}));
}

// The probes of all dids go through one kamcmd per structure, a question a
// line; a sample that kamcmd's line reader would split into several words
// (an operator's own row with a blank in its pattern) is asked alone with
// its number as one argument, and Kamailio's hash answers it whole
// (every did is probed, whichever tenant is checked).
TEST_F(InventoryE2E, ASampleOfSeveralWordsIsAskedAloneAndWhole) {
  Host host(kMixedHost);
  host.RealKamcmd();
  host.Seed("web01", "10.0.3.15", 1);
  host.Seed("web03", "10.0.3.18", 4);
  host.DefaultHttpsSite();
  AddRule("4960 1", 1);
  AddRule("4970*", 4);
  ReloadKamailio();
  host.ClearEvents();
  RunOutput run = host.Run({"check", "web01", "--format", "json"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(Findings(run), std::vector<std::string>{});
  const std::string events = host.Events();
  EXPECT_THAT(events, ::testing::HasSubstr("kamcmd htable.get did s:4960 1\n"));
  EXPECT_THAT(events, ::testing::HasSubstr("kamcmd htable.get did s:4970\n"));
  EXPECT_THAT(events, ::testing::HasSubstr("kamcmd mtree.match did_prefix s:4970 0\n"));
  // The whole number reached the hash: no question was asked of its first
  // word alone.
  EXPECT_THAT(events, ::testing::Not(::testing::HasSubstr("s:4960\n")));
  EXPECT_THAT(events, ::testing::Not(::testing::HasSubstr("mtree.match did_prefix s:4960 0")));
}

// The count of what the hash should hold is made in parts, by a hash of
// each pattern: patterns that the table's collation holds for one (a
// trailing blank, as an operator's own rows may have it) are one entry of
// the hash's view and must be counted once, whichever part they fall in.
TEST_F(InventoryE2E, HashCountInPartsCountsPatternsTheServerHoldsEqualOnce) {
  Host host(kMixedHost);
  host.RealKamcmd();
  host.Seed("web01", "10.0.3.15", 1);
  host.Seed("web03", "10.0.3.18", 4);
  host.DefaultHttpsSite();
  // Each pair: the bare number's text and the one with a blank fall in
  // different parts of four by their bytes alone.
  for (const char* number : {"4980123", "4980124", "4980126"}) {
    AddRule(number, 1);
    AddRule(std::string(number) + " ", 4);
  }
  AddRule("4991*", 1);
  AddRule("4990*", 4);
  ReloadKamailio();
  ASSERT_THAT(Services().Kamcmd({"htable.stats"}), ::testing::HasSubstr("all: 3"));
  // The counts are the whole table's: a finding of no tenant, shown by a
  // check of every tenant.
  RunOutput run = host.Run({"check", "--format", "json"});
  for (const auto& finding : Findings(run)) {
    EXPECT_FALSE(finding.starts_with("- kamailio")) << finding;
  }
  EXPECT_THAT(Findings(run), ::testing::Contains(::testing::StartsWith("web03 pbx: ")))
      << "the check ran to its findings";
}

// Rules that overlap across tenants: a number of web01's rule that web02's
// rule wins by the precedence is advice, not drift; the same answer where
// the database gives web01 (Kamailio not reloaded) is a finding.
TEST_F(InventoryE2E, ARuleThatAnotherTenantsRuleWinsIsAdviceNotAFinding) {
  Host host(kMixedHost);
  host.RealKamcmd();
  host.Seed("web01", "10.0.3.15", 1);
  host.Seed("web03", "10.0.3.18", 4);
  host.DefaultHttpsSite();
  AddRule("4960*", 4);
  AddRule("4960123", 1);  // exact...
  AddRule("4960123", 4);  // ...and web03's later copy of it, won by web01's
  ReloadKamailio();
  RunOutput run = host.Run({"check", "web01", "web03"});
  EXPECT_EQ(
      run.out,
      "TENANT  SERVICE  EXPECTED                                                                "
      "FOUND\n"
      "web03   pbx      settings outboundproxy=10.0.3.1,force "
      "fromdomain=web03.pbx.example.net  settings outboundproxy=10.9.9.9,force fromdomain=\n"
      "I: web03: number 4960123 of its DID rules goes to did 1, whose rule wins it (an exact "
      "number before the longest prefix before the first glob; the first imported of a "
      "pattern)\n"
      "I: web03: no memory and no process limit, so it can take the host's memory or PIDs (res "
      "cfg web03 --mem SIZE; lxc config set web03 limits.processes N)\n");
  EXPECT_EQ(run.status, 2) << "web03's own PBX settings differ";

  // Kamailio still serves web03 the number that the database now gives web01.
  Services().Exec("DELETE FROM dialplan WHERE match_exp = '4960123'");
  AddRule("4960123", 4);
  AddRule("4960123", 1);
  Services().Kamcmd({"htable.reload", "did"});
  Services().Exec("DELETE FROM dialplan WHERE match_exp = '4960123' AND attrs = '4'");
  run = host.Run({"check", "--format", "json", "web01"});
  EXPECT_EQ(Findings(run),
            std::vector<std::string>{
                "web01 kamailio: dialplan loaded: 4960123 -> did 1 | 4960123 -> did 4"});
}

// A tenant's root user adds a bridge with an address (it sorts before eth0),
// or gives eth0 an address outside the tenant network: the tenant stays at
// the address of the device LXD attached, and nothing is registered at
// another one.
TEST_F(InventoryE2E, OnlyTheAttachedDevicesAddressInsideTheTenantNetworkCounts) {
  auto state = nlohmann::json::parse(kOneTenant);
  state["containers"]["web01"]["ifaces"] = {{"docker0", {"172.17.0.1"}}};
  state["containers"]["web02"] =
      nlohmann::json::parse(TenantContainer("STOPPED", "10.0.3.20", "web02", ""));
  state["containers"]["web02"]["ifaces"] = {{"docker0", {"172.17.0.1"}}};
  Host host(state.dump());
  host.RealKamcmd();
  SeedOneTenant(host);

  RunOutput list = host.Run({"list", "--format", "csv"});
  EXPECT_THAT(list.out, ::testing::HasSubstr("\n\"web01\",\"RUNNING\",\"10.0.3.15\","));
  RunOutput check = host.Run({"check", "--format", "json", "web01"});
  EXPECT_EQ(Findings(check), std::vector<std::string>{});
  EXPECT_EQ(check.status, 0);

  RunOutput start = host.Run({"start", "web02"});
  EXPECT_EQ(start.status, 0) << start.err;
  RunOutput config = host.Run({"config", "web02"});
  EXPECT_EQ(config.status, 0) << config.err;
  EXPECT_EQ(Services().Query("SELECT domain FROM domain WHERE domain LIKE '1%' ORDER BY domain"),
            (Rows{{"10.0.3.15"}, {"10.0.3.20"}}));

  // A device from before the tool pinned devices: its address is what the
  // container reports.
  Unpin(host.lxc(), "web01");
  host.lxc().SetAddress("web01", "192.168.9.9");
  RunOutput outside = host.Run({"check", "--format", "json"});
  EXPECT_EQ(Findings(outside),
            (std::vector<std::string>{
                "web01 lxd: an address in the tenant network 10.0.3.0/24 | address 192.168.9.9",
                kUnpinnedWeb01}));
  RunOutput fix = host.Run({"check", "--fix"});
  EXPECT_EQ(fix.status, 2);
  EXPECT_THAT(fix.out, ::testing::HasSubstr("I: web01: its address 192.168.9.9 is outside the "
                                            "tenant network 10.0.3.0/24, not fixed\n"));
  EXPECT_EQ(Services().Query("SELECT domain FROM domain WHERE domain LIKE '1%' ORDER BY domain"),
            (Rows{{"10.0.3.15"}, {"10.0.3.20"}}));
  RunOutput again = host.Run({"config", "web01"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            "container web01 has the address 192.168.9.9, outside the tenant network "
            "10.0.3.0/24\n");
}

// What a container holds is shown escaped: its root user cannot add lines
// to the check's table.
TEST_F(InventoryE2E, TextFromInsideAContainerCannotForgeTableLines) {
  Host host(kOneTenant);
  host.RealKamcmd();
  SeedOneTenant(host);
  host.lxc().SetFile("web01", "/etc/hostname",
                     "web01\nweb02  database  domain row web02  none\x1b[2K\n");
  RunOutput check = host.Run({"check"});
  EXPECT_EQ(check.status, 2);
  EXPECT_EQ(check.out,
            "TENANT  SERVICE    EXPECTED         FOUND\n"
            "web01   container  host name web01  host name web01\\nweb02  database  domain row "
            "web02  none\\x1b[2K\n"
            "I: web01: no memory and no process limit, so it can take the host's memory or PIDs "
            "(res cfg web01 --mem SIZE; lxc config set web01 limits.processes N)\n");
  RunOutput json = host.Run({"check", "--format", "json"});
  EXPECT_EQ(Findings(json),
            std::vector<std::string>{"web01 container: host name web01 | host name "
                                     "web01\\nweb02  database  domain row web02  none\\x1b[2K"});
}

TEST_F(InventoryE2E, FixLeavesStoppedTenantsAndOrphansUnlessPruning) {
  Host host(kMixedHost);
  host.RealKamcmd();
  SeedMixedHost(host);
  host.lxc().SetFile("web02", "/etc/hostname", "old02\n");  // not read: web02 is stopped
  Services().Exec("UPDATE dispatcher SET destination = 'sip:10.0.3.99:5060' WHERE setid = 2");
  ReloadKamailio();

  std::string transcripts;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"check", "--prune"}, {"check", "--fix"}, {"check", "--fix", "--prune"}, {"check"}}) {
    host.ClearEvents();
    transcripts += Transcript(args, host.Run(args));
  }
  ExpectGolden("inventory/fix.txt", transcripts);
}

// The repair lines of a check --fix: its "I: " lines before the findings.
std::vector<std::string> RepairLines(const std::string& out) {
  std::vector<std::string> lines;
  for (size_t start = 0, end; start < out.size(); start = end + 1) {
    end = out.find('\n', start);
    const std::string line = out.substr(start, end - start);
    if (!line.starts_with("I: ")) {
      break;
    }
    lines.push_back(line);
  }
  return lines;
}

// Every row of the tenants' tables, the sites and web03's PBX settings.
std::string HostState(const Host& host) {
  std::string state;
  for (const auto& table : {"domain", "domain_attrs", "dispatcher", "dialplan", "zarn_tenant"}) {
    for (const Row& row : Services().Query(std::string("SELECT * FROM ") + table + " ORDER BY 1")) {
      state += table;
      for (const auto& value : row) {
        state += "|" + value;
      }
      state += "\n";
    }
  }
  for (const auto& name : {"web01", "web02", "web03", "gone", "new01"}) {
    state += std::string(name) + " site " + host.Site(name) + "\n";
  }
  return state + host.File("web03", kSettings) + host.File("web01", "/etc/hostname");
}

// check --fix --dry-run prints the repairs check --fix then makes, in its
// order, with --prune the removals too, and changes nothing: no row, site
// or container file, no reload, no change through LXD.
TEST_F(InventoryE2E, FixDryRunListsTheRepairsOfTheFixAndChangesNothing) {
  Host host(kMixedHost);
  host.RealKamcmd();
  SeedMixedHost(host);
  Services().Exec("UPDATE dispatcher SET destination = 'sip:10.0.3.99:5060' WHERE setid = 2");
  Services().Exec("UPDATE dispatcher SET destination = 'sip:10.0.3.98:5060' WHERE setid = 1");
  host.lxc().SetFile("web01", "/etc/hostname", "old01\n");
  ReloadKamailio();

  std::string transcripts;
  const std::string before = HostState(host);
  std::vector<std::string> listed;
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"check", "--dry-run"},
                                             {"check", "--fix", "--dry-run"},
                                             {"check", "--fix", "--prune", "--dry-run"}}) {
    host.ClearEvents();
    RunOutput run = host.Run(args);
    transcripts += Transcript(args, run);
    EXPECT_EQ(HostState(host), before);
    for (const auto& change :
         {"reload", "a2ensite", "a2dissite", "lxc file push", "lxc config", "lxc exec", "ssh"}) {
      EXPECT_THAT(host.Events(), Not(HasSubstr(change))) << Transcript(args, run);
    }
    listed = RepairLines(run.out);
  }
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.front(),
            "I: a dry run: the repairs check --fix would make now, in its order; nothing is "
            "changed");
  listed.erase(listed.begin());

  const std::vector<std::string> args = {"check", "--fix", "--prune"};
  host.ClearEvents();
  RunOutput fix = host.Run(args);
  transcripts += Transcript(args, fix);
  EXPECT_EQ(RepairLines(fix.out), listed);
  EXPECT_NE(HostState(host), before);
  ExpectGolden("inventory/fix-dry-run.txt", transcripts);
}

// A repair that cannot be done (web01 now has the address that stopped
// web02's records still hold: taking it would change another tenant's
// records) does not stop the others: the orphan is removed first, web03's
// settings are pushed, the reloads run, and the run ends with status 1 and
// one line for web01 after the findings that are left.
TEST_F(InventoryE2E, FixGoesOnPastATenantItCannotRepairAndNamesIt) {
  Host host(kMixedHost);
  host.RealKamcmd();
  SeedMixedHost(host);
  // From before the tool pinned devices: LXD's DHCP server moved it.
  Unpin(host.lxc(), "web01");
  host.lxc().SetAddress("web01", "10.0.3.16");

  RunOutput fix = host.Run({"check", "--fix", "--prune"});
  EXPECT_EQ(fix.status, 1);
  EXPECT_EQ(fix.err,
            "web01: address 10.0.3.16 is in the records of did 2 (web02); they are not changed\n");
  EXPECT_THAT(fix.out, ::testing::HasSubstr("I: gone: removing its Kamailio rows and DID rules\n"));
  EXPECT_THAT(fix.out, ::testing::HasSubstr("I: web03: pushing its PBX settings\n"));
  RunOutput after = host.Run({"check", "--format", "json"});
  EXPECT_THAT(Findings(after),
              ::testing::Contains("web02 database: address 10.0.3.16 of web02 alone | 10.0.3.16 is "
                                  "the address of running container web01"));
  for (const auto& finding : Findings(after)) {
    EXPECT_FALSE(finding.starts_with("web03 ") || finding.starts_with("gone ")) << finding;
  }
  // Nothing of web02's was taken, and web01 keeps its rules.
  EXPECT_EQ(Services().Query("SELECT did FROM domain WHERE domain = '10.0.3.16'")[0][0], "2");
  EXPECT_EQ(Services().Query("SELECT COUNT(*) FROM dialplan WHERE attrs = '1'")[0][0], "2");
}

// The last line of a text, without its newline.
std::string LastLine(const std::string& text) {
  std::string body = text.ends_with('\n') ? text.substr(0, text.size() - 1) : text;
  return body.substr(body.rfind('\n') + 1);
}

// A launch killed with SIGKILL right after each of its outside calls, in
// turn: check names the tenant as not clean, check --fix makes it clean
// where the container runs (a stopped container's findings are only
// reported), and check is clean again. One line per kill in a golden table.
TEST_F(InventoryE2E, LaunchKilledAfterEachOutsideCall) {
  const std::vector<std::string> launch = {"launch", "img",  "web01", "--mem",
                                           "1GB",    "--hd", "2GiB"};
  auto fresh = [](Host& host) {
    host.RealKamcmd();
    host.DefaultHttpsSite();
    ReloadKamailio();
  };
  int total = 0;
  {
    Host host;
    fresh(host);
    host.KillAfterCall(0);
    RunOutput run = host.Run(launch);
    total = host.StopCounting();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(host.Run({"check", "web01"}).status, 0);
  }
  std::string table;
  for (int call = 1; call <= total; ++call) {
    SCOPED_TRACE(call);
    Host host;
    fresh(host);
    host.KillAfterCall(call);
    RunOutput run = host.Run(launch);
    host.StopCounting();
    EXPECT_NE(run.status, 0);
    const std::string killed_after = LastLine(host.Events());
    RunOutput check = host.Run({"check", "web01", "--format", "json"});
    RunOutput fix = host.Run({"check", "web01", "--fix"});
    RunOutput after = host.Run({"check", "web01", "--format", "json"});
    table += fmt::format("{:2} {:<62} check={} fix={} after={}\n", call, killed_after, check.status,
                         fix.status, after.status);
    for (const auto& finding : Findings(check)) {
      table += "     " + finding + "\n";
    }
    for (const auto& finding : Findings(after)) {
      table += "     left: " + finding + "\n";
    }
  }
  ExpectGolden("inventory/launch-killed.txt", table);
}

// rename and delete of a wired tenant killed after each of their outside
// calls: check (of the whole host) reports what is left half-done.
TEST_F(InventoryE2E, RenameAndDeleteKilledAfterEachOutsideCall) {
  struct Command {
    const char* golden;
    std::string lxd;
    std::vector<std::string> args;
  };
  const Command commands[] = {
      {"rename-killed",
       R"({"containers": {"web01": )" +
           TenantContainer("STOPPED", "10.0.3.15", "web01", Settings("web01")) + "}}",
       {"rename", "web01", "web02"}},
      {"delete-killed", kOneTenant, {"delete", "web01"}},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command.golden);
    auto fresh = [&](Host& host) {
      host.RealKamcmd();
      SeedOneTenant(host);
    };
    int total = 0;
    {
      Host host(command.lxd);
      fresh(host);
      host.KillAfterCall(0);
      RunOutput run = host.Run(command.args);
      total = host.StopCounting();
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(host.Run({"check"}).status, 0) << host.Run({"check"}).out;
    }
    std::string table;
    for (int call = 1; call < total; ++call) {
      SCOPED_TRACE(call);
      Host host(command.lxd);
      fresh(host);
      host.KillAfterCall(call);
      RunOutput run = host.Run(command.args);
      host.StopCounting();
      EXPECT_NE(run.status, 0);
      const std::string killed_after = LastLine(host.Events());
      RunOutput check = host.Run({"check", "--format", "json"});
      table += fmt::format("{:2} {:<62} check={}\n", call, killed_after, check.status);
      for (const auto& finding : Findings(check)) {
        table += "     " + finding + "\n";
      }
    }
    ExpectGolden(std::string("inventory/") + command.golden + ".txt", table);
  }
}

// A rename killed after each of its outside calls, then "check --fix
// --prune" as an operator runs it after an incident: whether the new name
// sorts before or after the old one, whether the container was started again
// meanwhile or not, and with a domain row of the operator's own under the
// tenant's did, the rename is finished, every DID rule stays with the
// renamed tenant, and the check after it is clean.
TEST_F(InventoryE2E, RenameKilledThenFixWithPruneKeepsEveryRule) {
  const std::string lxd = R"({"containers": {"web01": )" +
                          TenantContainer("STOPPED", "10.0.3.15", "web01", Settings("web01")) +
                          "}}";
  struct Variant {
    const char* to;
    bool running;
    bool alias;
  };
  const Variant variants[] = {{"web02", false, false}, {"web00", false, false},
                              {"web02", true, false},  {"web00", true, false},
                              {"web02", false, true},  {"web00", true, true}};
  int total = 0;
  {
    Host host(lxd);
    host.RealKamcmd();
    SeedOneTenant(host);
    host.KillAfterCall(0);
    ASSERT_EQ(host.Run({"rename", "web01", "web02"}).status, 0);
    total = host.StopCounting();
  }
  ASSERT_GT(total, 2);
  for (const auto& variant : variants) {
    for (int call = 1; call < total; ++call) {
      SCOPED_TRACE(fmt::format("to {}, {}, {}alias, killed after call {}", variant.to,
                               variant.running ? "running" : "stopped", variant.alias ? "" : "no ",
                               call));
      Host host(lxd);
      host.RealKamcmd();
      SeedOneTenant(host);
      if (variant.alias) {
        Services().Exec("INSERT INTO domain(domain, did) VALUES ('support', '1')");
        ReloadKamailio();
      }
      host.KillAfterCall(call);
      EXPECT_NE(host.Run({"rename", "web01", variant.to}).status, 0);
      host.StopCounting();
      if (variant.running) {
        host.lxc().SetState(variant.to, "RUNNING");
      }
      RunOutput fix = host.Run({"check", "--fix", "--prune"});
      RunOutput after = host.Run({"check", "--format", "json"});
      EXPECT_EQ(Findings(after), std::vector<std::string>{}) << fix.out << fix.err;
      EXPECT_EQ(after.status, 0);
      EXPECT_EQ(Services().Query("SELECT COUNT(*) FROM dialplan d JOIN domain m ON d.attrs = "
                                 "m.did WHERE m.domain = ?",
                                 {mysql::Param::Text(variant.to)})[0][0],
                "2")
          << fix.out;
      EXPECT_EQ(Services().Query("SELECT COUNT(*) FROM domain WHERE domain = 'support'")[0][0],
                variant.alias ? "1" : "0");
    }
  }
}

}  // namespace
}  // namespace zarn::testing
