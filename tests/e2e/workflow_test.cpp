// config, launch, delete and rename of the real binary: the LXD client
// simulator, the private MariaDB with Kamailio's schema and a stand-in
// kamcmd, a private site directory with site tools that act like Debian's,
// a stand-in systemctl, the FQDN pbx.example.net and a bridge lxdbr0 with
// 10.0.3.1 in a private network. Every outside program notes its call in one
// event log, so a test sees the order of the steps across programs; a
// failure can be injected into any LXD client call by the shape of its
// arguments. The database server starts once per test program, so each test
// walks one workflow through a table of cases.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/host.h"
#include "tests/support/kamailio_services.h"
#include "tests/support/lxcsim.h"
#include "tests/support/sandbox.h"

namespace zarn::testing {
namespace {

class WorkflowE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    KamailioServices::Start(&why);
  }
  static void TearDownTestSuite() { KamailioServices::Stop(); }
  void SetUp() override { ZARN_REQUIRE_KAMAILIO_SERVICES(); }
};

// ---- config and launch ----

// A registration changes no DID rules; a removal takes the tenant's rules
// along, and Kamailio's DID structures are read again.
const std::string kRegistration = Lines({"kamcmd dispatcher.reload", "kamcmd domain.reload"});
const std::string kRemoval =
    Lines({"kamcmd dispatcher.reload", "kamcmd domain.reload", "kamcmd dialplan.reload",
           "kamcmd htable.reload did", "kamcmd mtree.reload did_prefix"});

// What a configure run left: the proxy settings in the container, the
// number of the tenant's domain rows, its site, and whether the web server
// was told to reload.
std::string Wiring(const Host& host, const std::string& name) {
  std::string settings = host.File(name, kSettings);
  return "settings=" +
         std::string(settings.empty()             ? "none"
                     : settings == Settings(name) ? "yes"
                                                  : "other") +
         " domains=" +
         Services().Query("SELECT COUNT(*) FROM domain WHERE domain LIKE ?",
                          {mysql::Param::Text(name + "%")})[0][0] +
         " site=" + host.Site(name) + " reload=" + (host.Reloaded() ? "yes" : "no");
}
const std::string kWired = "settings=yes domains=2 site=enabled reload=yes";
const std::string kUntouched = "settings=none domains=0 site=none reload=no";

TEST_F(WorkflowE2E, ConfigWiresARunningContainerAndStopsAtTheFirstFailingStep) {
  {  // The successful road.
    Host host(OneContainer("web01", Container("RUNNING", "10.0.3.15")));

    RunOutput run = host.Run({"config", "web01"});

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "I: Config container...\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(host.Events(),
              Lines({"/usr/bin/lxc list --format json ^web01$",
                     "/usr/bin/lxc file push $TMPDIR/zarn-host*N web01" + kSettings}) +
                  kRegistration +
                  Lines({"a2ensite container-web01.conf", "systemctl reload apache2"}));
    EXPECT_EQ(host.File("web01", kSettings), Settings("web01"));
    EXPECT_EQ(host.lxc().Container("web01")["files"][kSettings]["mode"].get<std::string>(), "0644");
    EXPECT_EQ(Domains(),
              (Rows{{"web01", "1"}, {"web01.pbx.example.net", "1"}, {"10.0.3.15", "1"}}));
    EXPECT_EQ(Dispatchers(), (Rows{{"1", "sip:10.0.3.15:5060", "web01 default"}}));
    ExpectGolden("container-web01.conf", Slurp(host.SitePath("web01")));
    EXPECT_EQ(host.Site("web01"), "enabled");
    EXPECT_EQ(host.Left(), "");
  }
  {  // A failure at each step: its text, and how far the tenant was wired.
    const std::string not_running = "container either doesn't exist or not running or no IP";
    const std::string running = OneContainer("web01", Container("RUNNING", "10.0.3.15"));
    struct Case {
      const char* what;
      std::string lxd;
      std::function<void(Host&)> setup;
      std::string out;
      std::string err;
      std::string left;  // what the run left, as Wiring() tells it
    };
    const Case cases[] = {
        {"stopped", OneContainer("web01", Container("STOPPED", "10.0.3.15")), [](Host&) {}, "",
         not_running, kUntouched},
        {"running without an address yet", OneContainer("web01", Container("RUNNING", "")),
         [](Host&) {}, "", not_running, kUntouched},
        {"no such container", OneContainer("web011", Container("RUNNING", "10.0.3.15")),
         [](Host&) {}, "", not_running, kUntouched},
        {"LXD not answering", R"({"daemon": false})", [](Host&) {}, "", not_running, kUntouched},
        // Without the tenant network no address can be told a tenant's.
        {"bridge without IPv4", running, [](Host& h) { h.NoBridgeAddress(); }, "",
         "no IPv4 configured for lxdbr0", kUntouched},
        {"FQDN lookup fails", running,
         [](Host& h) { h.box().StandIn("/bin/hostname", "#!/bin/sh\nexit 1\n"); },
         "I: Config container...\n", "exit status 1", kUntouched},
        {"PBX configuration directory missing",
         OneContainer("web01", R"({"state": "RUNNING", "ipv4": ["10.0.3.15"], "dirs": ["/etc"]})"),
         [](Host&) {}, "I: Config container...\n", "exit status 1", kUntouched},
        {"database unreachable", running, [](Host& h) { h.NoDatabase(); },
         "I: Config container...\n", kNoDatabase, "settings=yes domains=0 site=none reload=no"},
        {"Kamailio reload fails: registration undone", running,
         [](Host& h) {
           std::string once = ShellQuote(h.box().dir() + "/failed-once");
           h.Kamcmd("[ \"$1\" = dispatcher.reload ] && [ ! -e " + once + " ] && { : > " + once +
                    "; echo 'error: 500 - Reload Failed'; exit 0; }");
         },
         "I: Config container...\n", "kamailio reload failed: error: 500 - Reload Failed",
         "settings=yes domains=0 site=none reload=no"},
        {"already registered: no second registration", running,
         [](Host&) { Services().Exec("INSERT INTO domain(domain, did) VALUES ('web01', '7')"); },
         "I: Config container...\n",
         "Error 1062 (23000): Duplicate entry 'web01' for key 'domain_idx'",
         "settings=yes domains=1 site=none reload=no"},
        {"site cannot be enabled", running, [](Host& h) { h.SiteTools(1); },
         "I: Config container...\n", "failed to enable Apache site",
         "settings=yes domains=2 site=written reload=no"},
        {"web server reload fails", running, [](Host& h) { h.Systemctl(1); },
         "I: Config container...\n", "failed Apache reload", kWired},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      Host host(c.lxd);
      c.setup(host);

      RunOutput run = host.Run({"config", "web01"});

      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, c.out);
      EXPECT_EQ(run.err, c.err + "\n");
      EXPECT_EQ(Wiring(host, "web01"), c.left);
      EXPECT_EQ(host.Left(), "");
    }
  }
}

TEST_F(WorkflowE2E, LaunchCreatesStartsAndWiresAndStopsAtTheFirstFailingStage) {
  {  // The successful road.
    Host host;

    RunOutput run = host.Run(
        {"launch", "tenant-image", "web01", "--mem", "1GB", "--cpu", "0.5", "--hd", "15GB"});

    EXPECT_EQ(run.status, 0) << run.err;
    // The client's progress text of the first start stays out of the output.
    EXPECT_EQ(run.out, Lines({"I: Init container...", "I: Start container...",
                              "I: Container is not running. Run it!",
                              "I: waiting for container IP...", "I: Config container..."}));
    EXPECT_EQ(run.err, "");
    const std::string status = "/usr/bin/lxc list -c s4 --format csv ^web01$";
    const std::string listing = "/usr/bin/lxc list --format json ^web01$";
    EXPECT_EQ(
        host.Events(),
        Lines({status,
               std::string("lxc init tenant-image web01 -c limits.memory=1GiB -c ") +
                   "limits.cpu.allowance=50ms/100ms",
               "lxc config device get web01 root size",
               "lxc config device add web01 root disk pool=default path=/ size=15GiB", status,
               listing, "lxc network get lxdbr0 ipv4.address",
               "lxc network get lxdbr0 ipv6.address", "lxc network get lxdbr0 ipv4.dhcp.ranges",
               "/usr/bin/lxc list --format json", "lxc network list-leases lxdbr0 --format json",
               std::string("lxc config device override web01 eth0 ipv4.address=10.0.3.100 ") +
                   "security.mac_filtering=true security.ipv4_filtering=true " +
                   "security.port_isolation=true",
               listing, "lxc start web01", listing,
               "/usr/bin/lxc file push $TMPDIR/zarn-host*N web01" + kSettings}) +
            kRegistration + Lines({"a2ensite container-web01.conf", "systemctl reload apache2"}));
    Json web01 = host.lxc().Container("web01");
    EXPECT_EQ(web01["state"].get<std::string>(), "RUNNING");
    EXPECT_EQ(web01["config"]["limits.memory"].get<std::string>(), "1GiB");
    EXPECT_EQ(web01["root"]["size"].get<std::string>(), "15GiB");
    // Pinned to the first address of the DHCP range and filtered before its first start.
    EXPECT_EQ(web01["devices"]["eth0"],
              Json::parse(R"({"name": "eth0", "network": "lxdbr0", "type": "nic",
                              "ipv4.address": "10.0.3.100", "security.mac_filtering": "true",
                              "security.ipv4_filtering": "true",
                              "security.port_isolation": "true"})"));
    EXPECT_EQ(web01["starts"].get<int>(), 1);
    EXPECT_EQ(Domains(),
              (Rows{{"web01", "1"}, {"web01.pbx.example.net", "1"}, {"10.0.3.100", "1"}}));
    EXPECT_EQ(Dispatchers(), (Rows{{"1", "sip:10.0.3.100:5060", "web01 default"}}));
    EXPECT_EQ(Wiring(host, "web01"), kWired);
    std::string site = Slurp(host.SitePath("web01"));
    EXPECT_EQ(site.find("10.0.3.15"), std::string::npos);
    EXPECT_NE(site.find("\"http://10.0.3.100/\""), std::string::npos) << site;
    EXPECT_EQ(host.Left(), "");
  }
  {  // A failure at each stage: its text, and what stays.
    const std::vector<std::string> limits{"--hd", "15GB"};
    const std::string started = Lines(
        {"I: Init container...", "I: Start container...", "I: Container is not running. Run it!"});
    const std::string configured =
        started + Lines({"I: waiting for container IP...", "I: Config container..."});
    struct Case {
      const char* what;
      std::string lxd;
      std::vector<std::string> options;
      std::function<void(Host&)> setup;
      std::string out;
      std::string err;
      std::string container;  // its state afterwards; "none"
      std::string left;       // as Wiring() tells it
      size_t lxd_calls;
    };
    const Case cases[] = {
        {"no --hd",
         "{}",
         {},
         [](Host&) {},
         "",
         "wrong --hd parameter format (unknown suffix)",
         "none",
         kUntouched,
         0},
        {"name taken", OneContainer("web01", Container("STOPPED", "")), limits, [](Host&) {},
         "I: Init container...\n", "container already exists", "STOPPED", kUntouched, 1},
        {"image missing", R"({"images": {"other-image": {}}})", limits, [](Host&) {},
         "I: Init container...\n", "failed to initialize container: Error: Image not found\n",
         "none", kUntouched, 2},
        {"quota refused", "{}", limits,
         [](Host& h) {
           h.FailLxc("config device add *", 1, "", "Error: Failed to update device \"root\"\n");
         },
         "I: Init container...\n",
         "failed to configure storage quota 15GiB for container web01: Error: Failed to update "
         "device \"root\"\n",
         "STOPPED", kUntouched, 4},
        // LXD creates a container with no CPU time, then cannot start it.
        {"start fails",
         "{}",
         {"--hd", "15GB", "--cpu", "0"},
         [](Host&) {},
         started + "I: Start failed\n",
         kRemapping +
             "Error: Failed to run: /usr/bin/lxd forkstart web01 /var/lib/lxd/containers "
             "/var/log/lxd/web01/lxc.conf: exit status 1\nTry `lxc info --show-log web01` for more "
             "info\n",
         "STOPPED",
         kUntouched,
         14},
        // The device cannot be pinned: the container is never started unfiltered.
        {"device refused", "{}", limits,
         [](Host& h) {
           h.FailLxc("config device override *", 1, "", "Error: Invalid devices: no\n");
         },
         "I: Init container...\n",
         "failed to pin the network device of container web01: Error: Invalid devices: no\n",
         "STOPPED", kUntouched, 12},
        // Without the tenant network no address can be told a tenant's: nothing is made.
        {"no tenant network", "{}", limits, [](Host& h) { h.NoBridgeAddress(); }, "",
         "no IPv4 configured for lxdbr0", "none", kUntouched, 0},
        {"web server reload fails", "{}", limits, [](Host& h) { h.Systemctl(1); }, configured,
         "failed Apache reload", "RUNNING", kWired, 16},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      Host host(c.lxd);
      c.setup(host);
      std::vector<std::string> args{"launch", "tenant-image", "web01"};
      args.insert(args.end(), c.options.begin(), c.options.end());

      RunOutput run = host.Run(args);

      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, c.out);
      EXPECT_EQ(run.err, c.err + "\n");
      Json web01 = host.lxc().Container("web01");
      EXPECT_EQ(web01.is_null() ? "none" : web01["state"].get<std::string>(), c.container);
      EXPECT_EQ(Wiring(host, "web01"), c.left);
      EXPECT_EQ(host.lxc().Calls().size(), c.lxd_calls);
      EXPECT_EQ(host.Left(), "");
    }
  }
}

// The host's limits for new tenants: its settings stand in for --mem and
// --cpu where the command line leaves them out, and every new tenant gets
// its process limit; without those settings the creation is as before (the
// launch above).
TEST_F(WorkflowE2E, InitAndLaunchApplyTheHostsLimitsWhereNoOptionGivesThem) {
  const std::string defaults = "default_mem = 1GB\ndefault_cpu = 0.5\nlimits_processes = 2000\n";
  struct Case {
    const char* what;
    std::string settings;
    std::vector<std::string> args;
    std::string init;  // the client's init call
  };
  const Case cases[] = {
      {"launch with every default",
       defaults,
       {"launch", "tenant-image", "web01", "--hd", "2GiB"},
       "lxc init tenant-image web01 -c limits.memory=1GiB -c limits.cpu.allowance=50ms/100ms -c "
       "limits.processes=2000"},
      {"init: the options win",
       defaults,
       {"init", "tenant-image", "web01", "--mem", "512MB", "--mem-enforce", "hard", "--cpu", "2",
        "--hd", "2GiB"},
       "lxc init tenant-image web01 -c limits.memory=512MiB -c limits.memory.enforce=hard -c "
       "limits.cpu.allowance=200ms/100ms -c limits.processes=2000"},
      {"init: only a process limit",
       "limits_processes = 300\n",
       {"init", "tenant-image", "web01", "--hd", "2GiB"},
       "lxc init tenant-image web01 -c limits.processes=300"},
      {"init without any of the settings",
       "",
       {"init", "tenant-image", "web01", "--hd", "2GiB"},
       "lxc init tenant-image web01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Host host;
    host.MoreSettings(c.settings);

    RunOutput run = host.Run(c.args);

    EXPECT_EQ(run.status, 0) << run.err;
    const std::string events = host.Events();
    EXPECT_THAT(events, ::testing::HasSubstr("\n" + c.init + "\n")) << events;
    // What LXD holds of the tenant is what check reads: with no memory and
    // no process limit it gets the advice, else not.
    RunOutput check = host.Run({"check", "web01"});
    EXPECT_EQ(check.out.find("no memory and no process limit") != std::string::npos,
              c.settings.empty())
        << check.out;
  }
  {  // A settings value the tool cannot use stops the run before LXD is asked.
    Host host;
    host.MoreSettings("default_mem = 1 GB\n");
    RunOutput run = host.Run({"launch", "tenant-image", "web01", "--hd", "2GiB"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "/etc/zarn-lxc/zarn-lxc.conf:2: default_mem is not a memory limit as --mem takes "
              "it: a number of MB, MiB, GB or GiB, at least 1MiB\n");
    EXPECT_EQ(host.Events(), "");
  }
}

// ---- delete ----

// The last call of every delete: LXD is asked whether the container is gone.
const std::string kAskedWhetherGone = "/usr/bin/lxc list -c s4 --format csv ^web01$";
// Whether LXD protects it from deletion, before anything changes.
const std::string kAskedWhetherProtected = "/usr/bin/lxc list --format json ^web01$\n";

TEST_F(WorkflowE2E, DeleteRemovesRecordsBeforeStoppingAndGoesOnPastFailures) {
  {  // The successful road.
    Host host(R"({"containers": {"web01": )" + Container("RUNNING", "10.0.3.15") +
              R"(, "web02": )" + Container("RUNNING", "10.0.3.16") + "}}");
    host.Seed("web01", "10.0.3.15", 1);
    host.Seed("web02", "10.0.3.16", 2);
    // What Kamailio's database holds when the container is stopped.
    host.OnLxc("stop *",
               "/usr/bin/mariadb --no-defaults -S /var/run/mysqld/mysqld.sock -N -B -e "
               "'SELECT domain FROM kamailio.domain ORDER BY id' | sed 's/^/  /' >> " +
                   ShellQuote(host.box().dir() + "/events"));

    RunOutput run = host.Run({"delete", "web01"});

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "I: stopping web01\nI: deleting web01\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(host.Events(),
              kAskedWhetherProtected + kRemoval +
                  Lines({"lxc stop --force web01", "  web02", "  web02.pbx.example.net",
                         "  10.0.3.16", "lxc delete web01", "a2dissite container-web01.conf",
                         "systemctl reload apache2", kAskedWhetherGone}));
    EXPECT_TRUE(host.lxc().Container("web01").is_null());
    EXPECT_EQ(host.Site("web01"), "none");
    // The other tenant keeps everything.
    EXPECT_EQ(Domains(),
              (Rows{{"web02", "2"}, {"web02.pbx.example.net", "2"}, {"10.0.3.16", "2"}}));
    EXPECT_EQ(Dispatchers(), (Rows{{"2", "sip:10.0.3.16:5060", "web02 default"}}));
    EXPECT_EQ(host.Site("web02"), "enabled");
    EXPECT_EQ(host.lxc().Container("web02")["state"].get<std::string>(), "RUNNING");
  }
  {  // Once the database is open, no failure stops the removal.
    struct Case {
      const char* what;
      std::string lxd;
      std::function<void(Host&)> setup;
      int status;
      std::string out;
      std::string err;
      std::string events;
      bool container_left;
      std::string site;
      size_t domains;  // rows left in Kamailio's domain table
    };
    const std::string lines = "I: stopping web01\nI: deleting web01\n";
    const std::string all_steps =
        Lines({"lxc stop --force web01", "lxc delete web01", "a2dissite container-web01.conf",
               "systemctl reload apache2", kAskedWhetherGone});
    const std::string asked = kAskedWhetherProtected;
    const std::string lxd_down =
        "Error: LXD unix socket \"/var/lib/lxd/unix.socket\" not accessible: connection refused\n";
    const Case cases[] = {
        // Not registered, no container, no site, and the reload fails too.
        {"nothing of the tenant exists", "{}", [](Host& h) { h.Systemctl(1); }, 0, lines, "",
         asked + all_steps, false, "none", 0},
        {"stopped container", OneContainer("web01", Container("STOPPED", "")),
         [](Host& h) { h.Seed("web01", "10.0.3.15", 1); }, 0, lines, "",
         asked + kRemoval + all_steps, false, "none", 0},
        // Every step still runs, but the container that is left is reported.
        {"LXD refuses the deletion", OneContainer("web01", Container("RUNNING", "10.0.3.15")),
         [](Host& h) {
           h.Seed("web01", "10.0.3.15", 1);
           h.FailLxc("delete *", 1, "", "Error: boom\n");
         },
         1, lines, "container web01 is not deleted: Error: boom; run delete again to finish\n",
         asked + kRemoval + all_steps, true, "none", 0},
        {"LXD is down", OneContainer("web01", Container("RUNNING", "10.0.3.15")),
         [&](Host& h) {
           h.Seed("web01", "10.0.3.15", 1);
           h.FailLxc("*", 1, "", lxd_down);
         },
         // Whether it is protected cannot be told: nothing changes.
         1, "",
         "could not ask LXD whether container web01 is protected from deletion (lxc list: exit "
         "status 1); nothing deleted\n",
         asked, true, "enabled", 3},
        {"database unreachable", OneContainer("web01", Container("RUNNING", "10.0.3.15")),
         [](Host& h) {
           h.Seed("web01", "10.0.3.15", 1);
           h.NoDatabase();
         },
         1, "", kNoDatabase + "\n", "", true, "enabled", 3},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      Host host(c.lxd);
      c.setup(host);

      RunOutput run = host.Run({"del", "web01"});

      EXPECT_EQ(run.status, c.status);
      EXPECT_EQ(run.out, c.out);
      EXPECT_EQ(run.err, c.err);
      EXPECT_EQ(host.Events(), c.events);
      EXPECT_EQ(!host.lxc().Container("web01").is_null(), c.container_left);
      EXPECT_EQ(host.Site("web01"), c.site);
      EXPECT_EQ(Domains().size(), c.domains);
    }
  }
  {  // A failed Kamailio step: every other step still runs, the run fails
     // naming it, and what is left is check's to name and --fix --prune's
     // to remove.
    struct Case {
      const char* what;
      std::function<void(Host&)> setup;
      std::string err;
      std::string events;
      size_t domains;
    };
    const std::string after_kamailio =
        Lines({"lxc stop --force web01", "lxc delete web01", "a2dissite container-web01.conf",
               "systemctl reload apache2", kAskedWhetherGone});
    const std::string advice = "; check names what is left, check --fix --prune removes it\n";
    const Case cases[] = {
        {"the database refuses the removal",
         [](Host&) {
           Services().Exec(
               "CREATE TRIGGER refuse_delete BEFORE DELETE ON domain_attrs FOR EACH ROW "
               "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by the test'");
         },
         "the Kamailio records of web01 are not removed: Error 1644 (45000): refused by the test" +
             advice,
         kAskedWhetherProtected + after_kamailio, 3},
        {"Kamailio's reload fails",
         [](Host& h) {
           h.Kamcmd(
               "[ \"$1\" = dispatcher.reload ] && { echo 'error: 500 - Reload Failed'; "
               "exit 0; }");
         },
         "the Kamailio records of web01 are not removed: error: 500 - Reload Failed" + advice,
         kAskedWhetherProtected + kRemoval.substr(0, kRemoval.find('\n') + 1) + after_kamailio, 0},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      Host host(OneContainer("web01", Container("RUNNING", "10.0.3.15")));
      host.Seed("web01", "10.0.3.15", 1);
      c.setup(host);

      RunOutput run = host.Run({"delete", "web01"});
      Services().Exec("DROP TRIGGER IF EXISTS refuse_delete");

      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "I: stopping web01\nI: deleting web01\n");
      EXPECT_EQ(run.err, c.err);
      EXPECT_EQ(host.Events(), c.events);
      EXPECT_TRUE(host.lxc().Container("web01").is_null());
      EXPECT_EQ(host.Site("web01"), "none");
      EXPECT_EQ(Domains().size(), c.domains);
      if (c.domains > 0) {
        RunOutput check = host.Run({"check"});
        EXPECT_EQ(check.status, 2) << check.err;
        EXPECT_EQ(check.out,
                  "TENANT  SERVICE   EXPECTED          FOUND\n"
                  "web01   database  no rows of web01  did 1: 10.0.3.15, web01, "
                  "web01.pbx.example.net\n");
        RunOutput prune = host.Run({"check", "--fix", "--prune"});
        EXPECT_EQ(prune.status, 0) << prune.out << prune.err;
        EXPECT_EQ(Domains().size(), 0U);
      }
    }
  }
  {  // Once LXD lets the container go, running delete again finishes the job.
    Host host(OneContainer("web01", Container("RUNNING", "10.0.3.15")));
    host.Seed("web01", "10.0.3.15", 1);
    host.FailLxc("delete *", 1, "", "Error: boom\n");
    ASSERT_EQ(host.Run({"delete", "web01"}).status, 1);
    host.ClearLxcRules();

    RunOutput again = host.Run({"delete", "web01"});

    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(host.lxc().Container("web01").is_null());
  }
}

// LXD's protection from deletion, the container's own or its profile's,
// refuses the delete before anything changes: no backup, no stop, records
// and site as they were.
TEST_F(WorkflowE2E, DeleteOfAProtectedContainerChangesNothing) {
  struct Case {
    const char* what;
    std::string keys;  // the simulator's entry keys that protect it
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"its own key", R"("config": {"security.protection.delete": "true"})", {"delete", "web01"}},
      {"its profile's",
       R"("profile_config": {"security.protection.delete": "yes"})",
       {"delete", "web01"}},
      {"with a backup asked for",
       R"("config": {"security.protection.delete": "true"})",
       {"delete", "web01", "--backup"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string entry = Container("RUNNING", "10.0.3.15");
    entry.insert(1, c.keys + ", ");
    Host host(OneContainer("web01", entry));
    host.Seed("web01", "10.0.3.15", 1);
    const std::string backups = host.box().Overlay("/var/lib/zarn-lxc");
    const Rows domains = Domains();

    RunOutput run = host.Run(c.args);

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "container web01 is protected: security.protection.delete is true; nothing "
              "deleted (unset it to delete)\n");
    EXPECT_EQ(host.Events(), kAskedWhetherProtected);
    EXPECT_EQ(host.lxc().Container("web01")["state"].get<std::string>(), "RUNNING");
    EXPECT_EQ(Domains(), domains);
    EXPECT_EQ(host.Site("web01"), "enabled");
    EXPECT_NE(::access((backups + "/backups").c_str(), F_OK), 0) << "no backup written";
    EXPECT_EQ(host.Left(), "");
  }
}

// ---- rename ----

// The hosts file of the tenant lo before and after its rename to web2: only
// the whole name and the first label of its domain change.
const std::string kHostsBefore =
    "127.0.0.1\tlocalhost\n"
    "127.0.1.1 lo lo.pbx.example.net\n"
    "10.0.3.9  lo-backup  backup.lo # lo, the tenant\n"
    "::1 ip6-localhost ip6-loopback\r\n"
    "10.0.3.1 pbx.example.net lo.";
const std::string kHostsAfter =
    "127.0.0.1\tlocalhost\n"
    "127.0.1.1 web2 web2.pbx.example.net\n"
    "10.0.3.9  lo-backup  backup.lo # lo, the tenant\n"
    "::1 ip6-localhost ip6-loopback\r\n"
    "10.0.3.1 pbx.example.net web2.";

// The tenant lo (address 10.0.3.15), stopped, with records, site and
// settings, about to become web2.
class RenameHost : public Host {
 public:
  explicit RenameHost(const std::string& state = "STOPPED", bool with_site = true)
      : Host(OneContainer("lo", Container(state, "10.0.3.15", kHostsBefore, "lo"))) {
    Seed("lo", "10.0.3.15", 1, with_site);
    site_before_ = Slurp(SitePath("lo"));
  }

  // Where each part of the tenant is: "old", "new" or what else it is, in
  // the order of the rename's steps.
  std::string Where() const {
    bool renamed = !lxc().Container("web2").is_null();
    std::string container = renamed ? "web2" : "lo";
    auto which = [](const std::string& value, const std::string& old_value,
                    const std::string& new_value) -> std::string {
      return value == old_value ? "old" : value == new_value ? "new" : "other";
    };
    Rows domains = Services().Query("SELECT domain FROM domain WHERE did = '1' ORDER BY id");
    std::string site_old = Site("lo");
    std::string site_new = Site("web2");
    std::string site =
        site_old == "enabled" && site_new == "none" ? "old"
        : site_old == "none" && site_new == "enabled" && Slurp(SitePath("web2")) == RenamedSite()
            ? "new"
            : site_old + "/" + site_new;
    return "container=" + which(container, "lo", "web2") + " kamailio=" +
           which(domains.size() == 3 ? domains[0][0] + " " + domains[1][0] : "?",
                 "lo lo.pbx.example.net", "web2 web2.pbx.example.net") +
           " hostname=" + which(File(container, "/etc/hostname"), "x\n", "web2") +
           " hosts=" + which(File(container, "/etc/hosts"), kHostsBefore, kHostsAfter) +
           " settings=" + which(File(container, kSettings), Settings("lo"), Settings("web2")) +
           " site=" + site + " reload=" + (Reloaded() ? "yes" : "no");
  }

  std::string RenamedSite() const {
    std::string site = site_before_;
    for (size_t at = site.find("lo.pbx"); at != std::string::npos; at = site.find("lo.pbx", at)) {
      site.replace(at, 2, "web2");
    }
    return site;
  }

 private:
  std::string site_before_;
};

TEST_F(WorkflowE2E, RenameMovesTheTenantEverywhereAndStopsAtTheFirstFailingStep) {
  {  // The successful road.
    RenameHost host;
    // The host name is pushed from a file of the tool's own, mode 0600.
    host.OnLxc("file push * */etc/hostname", "stat -c '  pushed mode %a, %s bytes' \"$3\" >> " +
                                                 ShellQuote(host.box().dir() + "/events"));

    RunOutput run = host.Run({"rename", "lo", "web2"});

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(
        host.Events(),
        "lxc rename lo web2\n" + kRegistration +
            Lines({"/usr/bin/lxc file push $TMPDIR/zarn-host*N web2/etc/hostname",
                   "  pushed mode 600, 4 bytes", "lxc file pull web2/etc/hosts $TMPDIR/zarn-lxcN",
                   "lxc file push $TMPDIR/zarn-lxcN/hosts web2/etc/hosts",
                   "/usr/bin/lxc file push $TMPDIR/zarn-host*N web2" + kSettings,
                   "a2dissite container-lo.conf", "a2ensite container-web2.conf",
                   "systemctl reload apache2"}));
    EXPECT_EQ(host.Where(),
              "container=new kamailio=new hostname=new hosts=new settings=new site=new reload=yes");
    EXPECT_EQ(host.File("web2", "/etc/hostname"), "web2");
    EXPECT_EQ(host.File("web2", "/etc/hosts"), kHostsAfter);
    // The address row, the tenant did and the dispatcher entry stay.
    EXPECT_EQ(Domains(), (Rows{{"web2", "1"}, {"web2.pbx.example.net", "1"}, {"10.0.3.15", "1"}}));
    EXPECT_EQ(Dispatchers(), (Rows{{"1", "sip:10.0.3.15:5060", "lo default"}}));
    EXPECT_EQ(host.Left(), "");

    // Running it again meets the records of the new name, which are
    // somebody's now: refused before LXD is asked.
    RunOutput again = host.Run({"rename", "lo", "web2"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err,
              "web2 has records of its own (did 1): remove them first (check --fix --prune)\n");
  }
  {  // A failure at each step: its text, and what is under the new name by then.
    const std::string none_new =
        "container=old kamailio=old hostname=old hosts=old settings=old site=old reload=no";
    const std::string container_new =
        "container=new kamailio=old hostname=old hosts=old settings=old site=old reload=no";
    const std::string records_new =
        "container=new kamailio=new hostname=old hosts=old settings=old site=old reload=no";
    const std::string hostname_new =
        "container=new kamailio=new hostname=new hosts=old settings=old site=old reload=no";
    struct Case {
      const char* what;
      std::function<void(RenameHost&)> setup;
      std::string err;
      std::string where;
      std::string state = "STOPPED";
    };
    const Case cases[] = {
        {"1: LXD refuses a running container", [](RenameHost&) {},
         "Error: Renaming of running container not allowed\n", none_new, "RUNNING"},
        {"1: the client's output is the error, literally",
         [](RenameHost& h) { h.FailLxc("rename *", 1, "50% done %s\n", "Error: 100%d\n"); },
         "50% done %s\nError: 100%d\n", none_new},
        // What the steps after LXD's rename need is looked up before it: its
        // common failures leave nothing renamed.
        {"2: bridge without IPv4", [](RenameHost& h) { h.NoBridgeAddress(); },
         "no IPv4 configured for lxdbr0", none_new},
        {"3: FQDN lookup fails",
         [](RenameHost& h) { h.box().StandIn("/bin/hostname", "#!/bin/sh\nexit 1\n"); },
         "exit status 1", none_new},
        {"4: database unreachable", [](RenameHost& h) { h.NoDatabase(); }, kNoDatabase, none_new},
        {"5: the new domain is registered already",
         [](RenameHost&) {
           Services().Exec("INSERT INTO domain(domain, did) VALUES ('web2.pbx.example.net', '9')");
         },
         "web2 has records of its own (did 9): remove them first (check --fix --prune)", none_new},
        {"5: Kamailio reload fails after the commit",
         [](RenameHost& h) {
           h.Kamcmd(
               "[ \"$1\" = domain.reload ] && { echo 'error: 400 - Reload of domain tables "
               "failed'; exit 0; }");
         },
         "error: 400 - Reload of domain tables failed", records_new},
        {"6: no temporary file", [](RenameHost& h) { h.SmallTmpdir("", "mount -o remount,ro ."); },
         "failed to create a temporary file", records_new},
        {"7: no room for the host name",
         [](RenameHost& h) {
           h.SmallTmpdir("size=4k", "{ cat /dev/zero > fill; true; } 2>/dev/null");
         },
         "write $TMPDIR/zarn-host*N: no space left on device", records_new},
        {"8: host name push fails",
         [](RenameHost& h) {
           h.FailLxc("file push * */etc/hostname", 1, Pushing("x", "/etc/hostname"),
                     "Error: Not Found\n");
         },
         "failed to change hostname: " + Pushing("x", "/etc/hostname") + "Error: Not Found\n",
         records_new},
        // The root, TMPDIR and the host-name file take every inode there is.
        {"9: no work directory", [](RenameHost& h) { h.SmallTmpdir("nr_inodes=3"); },
         "failed to edit /etc/hosts file: mkdir $TMPDIR/zarn-lxc*: no space left on device",
         hostname_new},
        {"10: hosts pull fails",
         [](RenameHost& h) { h.FailLxc("file pull *", 1, "", "Error: Not Found\n"); },
         "failed to pull the /etc/hosts file: exit status 1", hostname_new},
        {"11: pulled file missing", [](RenameHost& h) { h.FailLxc("file pull *", 0, "", ""); },
         "failed to read the pulled /etc/hosts file: open $TMPDIR/zarn-lxcN/hosts: no such file "
         "or directory",
         hostname_new},
        // A link in the work directory (the container's hosts file may be
        // one) is neither read nor written through: the host's file stays
        // out of the container.
        {"13: pulled file is a link",
         [](RenameHost& h) {
           Spit(h.box().dir() + "/target", kHostsBefore);
           h.OnLxc("file pull *",
                   "ln -s " + ShellQuote(h.box().dir() + "/target") + " \"$4/hosts\"");
           h.FailLxc("file pull *", 0, "", "");
         },
         "failed to read the pulled /etc/hosts file: open $TMPDIR/zarn-lxcN/hosts: too many "
         "levels of symbolic links",
         hostname_new},
        {"14: hosts push fails",
         [](RenameHost& h) { h.FailLxc("file push */hosts *", 1, "", "Error: Not Found\n"); },
         "failed to push the /etc/hosts file: exit status 1", hostname_new},
        {"15: settings push fails",
         [](RenameHost& h) {
           h.FailLxc("file push * */etc/asterisk/*", 1, "", "Error: Not Found\n");
         },
         "failed to update PBX proxy configuration: exit status 1",
         "container=new kamailio=new hostname=new hosts=new settings=old site=old reload=no"},
        {"16: site cannot be enabled", [](RenameHost& h) { h.SiteTools(1); },
         "failed to enable Apache site",
         "container=new kamailio=new hostname=new hosts=new settings=new site=none/written "
         "reload=no"},
        {"17: web server reload fails", [](RenameHost& h) { h.Systemctl(1); },
         "failed Apache reload",
         "container=new kamailio=new hostname=new hosts=new settings=new site=new reload=yes"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      RenameHost host(c.state);
      c.setup(host);

      RunOutput run = host.Run({"rename", "lo", "web2"});

      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, c.err + "\n");
      EXPECT_EQ(host.Where(), c.where);
      EXPECT_EQ(host.Left(), "");
      if (std::string target = host.box().dir() + "/target"; ::access(target.c_str(), F_OK) == 0) {
        EXPECT_EQ(Slurp(target), kHostsBefore);
      }
    }
  }
  {  // A tenant without a site: every other step, and the reload too.
    RenameHost host("STOPPED", /*with_site=*/false);

    RunOutput run = host.Run({"rename", "lo", "web2"});

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "I: Apache vhost container-lo.conf doesn't exist\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(host.Where(),
              "container=new kamailio=new hostname=new hosts=new settings=new "
              "site=none/none reload=yes");
    EXPECT_EQ(host.Left(), "");
  }
}

// ---- DID routing export ----

// A nightly export while LXD is down must not replace the last good export
// with a header alone: importing that would empty the routing table.
TEST_F(WorkflowE2E, DidExportFailsWhenLxdCannotListAndLeavesTheLastExportAlone) {
  Host host(R"({"containers": {"web01": )" + Container("RUNNING", "10.0.3.15") + "}}");
  host.Seed("web01", "10.0.3.15", 1);
  Services().Exec(
      "INSERT INTO dialplan(dpid, pr, match_op, match_exp, match_len, subst_exp, repl_exp, attrs) "
      "VALUES (1, 1, 2, '4930123*', 0, '', '', '1')");
  const std::string dir = host.box().dir() + "/exports";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string file = dir + "/backup.csv";
  ASSERT_EQ(host.Run({"did", "export", file}).status, 0);
  const std::string good = Slurp(file);
  ASSERT_EQ(good, "\"Tenant name\",\"Pattern\"\n\"web01\",\"4930123*\"\n");

  const std::string refused =
      "Error: Get \"http://unix.socket/1.0\": dial unix /var/snap/lxd/common/lxd/unix.socket: "
      "connect: connection refused";
  host.FailLxc("list -c n *", 1, "", refused + "\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"did", "export", file}, {"did", "export"}}) {
    SCOPED_TRACE(args.size());
    RunOutput run = host.Run(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "lxc list: " + refused + "\n");
    EXPECT_EQ(Slurp(file), good);
    EXPECT_EQ(std::filesystem::directory_iterator(dir)->path(), file);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
    EXPECT_EQ(host.Left(), "");
  }

  // The import goes on as before: without the listing no rule names a
  // container, so nothing changes.
  RunOutput import = host.Run({"did", "import", file});
  EXPECT_EQ(import.status, 1);
  EXPECT_EQ(import.out, "");
  EXPECT_EQ(import.err, "File contains not correct rows.\n 2\n");
  EXPECT_EQ(Services().Query("SELECT match_exp, attrs FROM dialplan"), (Rows{{"4930123*", "1"}}));
}

// Apache's reload of one run must not clear the note of a site change
// another run is making: here run B has written tenant b1's site and waits
// in a2ensite while run A deletes tenant a1 and reloads Apache; B then
// enables the site and is killed before any reload. Apache has not loaded
// b1's site, and check must say so.
TEST_F(WorkflowE2E, AReloadOfOneRunKeepsTheNoteOfAChangeAnotherRunIsMaking) {
  Host host(OneContainer("a1", Container("STOPPED", "10.0.3.21")));
  host.Seed("a1", "10.0.3.21", 1);
  const std::string dir = host.box().dir();
  host.box().StandIn("/usr/sbin/a2ensite",
                     "#!/bin/sh\n"
                     "if [ \"$1\" = container-b1.conf ]; then\n"
                     "  touch " +
                         ShellQuote(dir + "/started") +
                         "\n"
                         "  i=0\n"
                         "  while [ ! -e " +
                         ShellQuote(dir + "/go") +
                         " ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n"
                         "  ln -sfn \"../sites-available/$1\" /etc/apache2/sites-enabled/$1\n"
                         "  kill -9 $PPID\n"
                         "fi\n"
                         "ln -sfn \"../sites-available/$1\" /etc/apache2/sites-enabled/$1\n");
  auto b = std::async(std::launch::async, [&] {
    return host.Run({"httpcfg", "gen", "b1", "10.0.3.20"});
  });
  for (int i = 0; i < 200 && ::access((dir + "/started").c_str(), F_OK) != 0; ++i) {
    ::usleep(50'000);
  }
  ASSERT_EQ(::access((dir + "/started").c_str(), F_OK), 0);

  RunOutput a = host.Run({"delete", "a1"});
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_TRUE(host.Reloaded());
  Spit(dir + "/go", "");
  EXPECT_EQ(b.get().status, 128 + SIGKILL);
  EXPECT_EQ(host.Site("b1"), "enabled");

  RunOutput check = host.Run({"check"});
  EXPECT_THAT(check.out + check.err,
              ::testing::HasSubstr("a site changed and Apache has not reloaded since"));
}

// An import on a host with more tenants than a run may hold descriptors:
// the rules of every registered tenant are replaced at once, under one lock
// on this host and not one per tenant.
TEST_F(WorkflowE2E, DidImportOnTwoThousandTenantsUnderTheUsualDescriptorLimit) {
  constexpr int kTenants = 2000;
  std::string containers;
  std::string domains;
  for (int i = 1; i <= kTenants; ++i) {
    const std::string name = "t" + std::to_string(i);
    const std::string ip =
        "10.0." + std::to_string(4 + i / 250) + "." + std::to_string(1 + i % 250);
    containers += (i > 1 ? ", \"" : "\"") + name + "\": " + Container("RUNNING", ip);
    domains += (i > 1 ? ", ('" : "('") + name + "', '" + std::to_string(i) + "')";
  }
  Host host("{\"containers\": {" + containers + "}}");
  Services().Exec("INSERT INTO domain(domain, did) VALUES " + domains);
  const std::string file = host.box().dir() + "/rules.csv";
  Spit(file, "\"Tenant name\",\"Pattern\"\n\"t1\",\"4930111*\"\n\"t2000\",\"4930222*\"\n");
  host.OpenFileLimit(1024);

  RunOutput run = host.Run({"did", "import", file});

  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(Services().Query("SELECT match_exp, attrs FROM dialplan ORDER BY match_exp"),
            (Rows{{"4930111*", "1"}, {"4930222*", "2000"}}));
}

// A long import shows how far it got, at most once a second, where the
// operator watches it on a terminal; into a file or a pipe it writes what it
// always wrote. The rules come through a pipe that stalls half-way, as a
// slow disk or link would: the import then takes over a second on any
// machine.
TEST_F(WorkflowE2E, DidImportShowsItsProgressOnATerminalAndNowhereElse) {
  constexpr int kRules = 60000;
  Host host(OneContainer("t1", Container("RUNNING", "10.0.3.15")));
  Services().Exec("INSERT INTO domain(domain, did) VALUES ('t1', '1')");
  const std::string dir = host.box().dir();
  std::string halves[2] = {"\"Tenant name\",\"Pattern\"\n", ""};
  for (int i = 0; i < kRules; ++i) {
    halves[i < kRules / 2 ? 0 : 1] += "\"t1\",\"49" + std::to_string(10000000 + i) + "\"\n";
  }
  Spit(dir + "/first.csv", halves[0]);
  Spit(dir + "/rest.csv", halves[1]);
  const std::string command = "{ cat " + ShellQuote(dir + "/first.csv") + "; sleep 1.5; cat " +
                              ShellQuote(dir + "/rest.csv") + "; } | \"$ZARN\" did import";
  const std::string imported = "Imported " + std::to_string(kRules) + " records\n";

  RunOutput piped = host.RunCommand(command, /*terminal=*/false);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, imported);
  EXPECT_EQ(piped.err, "");

  RunOutput watched = host.RunCommand(command, /*terminal=*/true);
  EXPECT_EQ(watched.status, 0) << watched.out;
  const std::regex progress("I: importing DID rules: ([0-9]+) rows read\n");
  std::vector<int> counts;
  for (std::sregex_iterator it(watched.out.begin(), watched.out.end(), progress), end; it != end;
       ++it) {
    counts.push_back(std::stoi((*it)[1]));
  }
  // At least the line after the stall and the last state; each further on.
  ASSERT_GE(counts.size(), 2u) << watched.out;
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()) &&
              std::adjacent_find(counts.begin(), counts.end()) == counts.end())
      << watched.out;
  EXPECT_EQ(counts.back(), kRules);
  // Without its progress lines, the terminal saw what the pipe got.
  EXPECT_EQ(std::regex_replace(watched.out, progress, ""), imported);
  EXPECT_EQ(Services().Query("SELECT COUNT(*) FROM dialplan"), (Rows{{std::to_string(kRules)}}));
}

}  // namespace
}  // namespace zarn::testing
