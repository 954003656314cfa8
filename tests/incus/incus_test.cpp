// A tenant's life on the real Incus (tests/incus/incus_target.cpp), through
// the tool set to call Incus's client: launch, init, start and config, stop,
// res cfg, rename, delete, a backup of a running tenant and its restore, list
// and check; each step seen in Incus itself, in Kamailio's rows and in
// Apache.
#include <filesystem>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/lxd_project.h"
#include "tests/support/tenant_probes.h"
#include "tests/workflow/tier.h"

namespace zarn::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Incus's value of `key` for `name` (a device's when `device` is given),
// without the newline.
std::string Get(const std::string& name, const std::string& key, const std::string& device = "") {
  std::vector<std::string> args{"config", "get", name, key};
  if (!device.empty()) {
    args = {"config", "device", "get", name, device, key};
  }
  std::string value = Output(Lxc(args));
  if (!value.empty() && value.back() == '\n') {
    value.pop_back();
  }
  return value;
}

// The limits Incus holds, "memory cpu root-size".
std::string Limits(const std::string& name) {
  return Get(name, "limits.memory") + " " + Get(name, "limits.cpu.allowance") + " " +
         Get(name, "size", "root");
}

// The snapshots Incus has of `name`, as its API lists them.
std::string Snapshots(const std::string& name) {
  std::string listed =
      Output(Lxc({"query", "/1.0/instances/" + name + "/snapshots?project=" + LxdProject::Name()}));
  while (!listed.empty() && listed.back() == '\n') {
    listed.pop_back();
  }
  return listed;
}

// The tool's own list line of `name` (CSV).
std::string ListLine(const std::string& listing, const std::string& name) {
  size_t at = listing.find("\n\"" + name + "\",");
  if (at == std::string::npos) {
    return "no line of " + name + " in:\n" + listing;
  }
  return listing.substr(at + 1, listing.find('\n', at + 1) - at - 1);
}

// Kamailio's domain rows, and those of tenant `name` at `address` alone.
Rows DomainRows(KamailioServices& services) {
  return services.Query("SELECT domain FROM domain ORDER BY id");
}
Rows Registered(const std::string& name, const std::string& address) {
  return {{name}, {name + "." + kFqdn}, {address}};
}

// The address is one of the tier's bridge, where the tool found it.
void ExpectOnTheBridge(const std::string& address) {
  const std::string proxy = ProxyAddress();
  EXPECT_EQ(address.substr(0, address.rfind('.')), proxy.substr(0, proxy.rfind('.')))
      << address << " is not on the bridge of " << proxy;
}

// Deletes the tier's containers that an earlier case left when it failed.
void DeleteLeftovers() {
  std::istringstream names(Lxc({"list", "-c", "n", "--format", "csv"}).output);
  for (std::string name; names >> name;) {
    if (name.starts_with(kPrefix)) {
      Lxc({"delete", "--force", name});
    }
  }
}

// SIP for the tenant's domain reaches its PBX through Kamailio, and Apache
// serves its page.
void ExpectReached(const std::string& name, const std::string& address, ApacheServer& apache,
                   const std::string& call_id) {
  SCOPED_TRACE(name);
  ASSERT_TRUE(WaitForSipPort(name));
  ExpectRoutedTo("OPTIONS", "sip:" + name + "." + kFqdn, name, call_id);
  ASSERT_TRUE(WaitForWebPage(name, address));
  EXPECT_EQ(apache.HttpsBody(name + "." + kFqdn, "/"), WebPage(name));
}

TEST_F(TenantLifecycle, ATenantsLifeOnIncus) {
  const std::string name = kPrefix + "t1";
  const std::string renamed = kPrefix + "t2";
  DeleteLeftovers();

  // ---- launch: the container, its limits, its rows, its proxy settings
  RunOutput launch =
      Tool({"launch", kImage, name, "--mem", "512MB", "--cpu", "1", "--hd", "2GiB"}, true);
  ASSERT_EQ(launch.status, 0) << launch.out << launch.err;
  EXPECT_THAT(launch.out, MatchesRegex("I: Init container...\n"
                                       "I: Start container...\n"
                                       "I: Container is not running. Run it!\n"
                                       "(I: waiting for container IP...\n)+"
                                       "I: Config container...\n"));
  EXPECT_EQ(launch.err, "");
  ASSERT_EQ(State(name), "RUNNING");
  const std::string address = Address(name);
  ASSERT_FALSE(address.empty());
  ExpectOnTheBridge(address);
  EXPECT_EQ(Limits(name), "512MiB 100ms/100ms 2GiB");
  EXPECT_EQ(DomainRows(services()), Registered(name, address));
  EXPECT_EQ(services().Query("SELECT destination FROM dispatcher"),
            (Rows{{"sip:" + address + ":5060"}}));
  EXPECT_EQ(Pull(name, kSettings), Settings(name));
  EXPECT_EQ(TenantRowAgainstLxd(name), "");
  ExpectReached(name, address, apache(), "launched");

  // ---- list and check: the tenant as Incus has it, nothing found
  RunOutput list = Tool({"list", "--format", "csv"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_THAT(ListLine(list.out, name),
              MatchesRegex(fmt::format("\"{}\",\"RUNNING\",\"{}\",\"512MiB\",\"[a-z]*\","
                                       "\"100ms/100ms\",\"2GiB\",\"[0-9]+\",\"0\",\"enabled\","
                                       "\"ok\",\"\"",
                                       name, address)));
  RunOutput check = Tool({"check", "--format", "json"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.out, "[]\n");

  // ---- res cfg: limits change live, a new quota restarts the container
  RunOutput limits = Tool({"res", "cfg", name, "--mem", "1GB", "--cpu", "0.5"});
  ASSERT_EQ(limits.status, 0) << limits.err;
  EXPECT_EQ(limits.out + limits.err, "");
  RunOutput quota = Tool({"res", "cfg", name, "--hd", "3GiB"});
  ASSERT_EQ(quota.status, 0) << quota.err;
  EXPECT_EQ(quota.out + quota.err, "");
  EXPECT_EQ(Limits(name), "1GiB 50ms/100ms 3GiB");
  EXPECT_EQ(State(name), "RUNNING");
  RunOutput inf = Tool({"res", "inf", name});
  EXPECT_EQ(inf.status, 0);
  EXPECT_EQ(inf.out, "Not implemented yet. Use 'incus config show " + name + "' instead\n");

  // ---- stop and start: the same address, routed again
  RunOutput stop = Tool({"stop", name});
  ASSERT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "I: Stop container...\nI: waiting for container stop...\n");
  EXPECT_EQ(State(name), "STOPPED");
  RunOutput start = Tool({"start", name});
  ASSERT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(start.err, "");
  EXPECT_EQ(State(name), "RUNNING");
  EXPECT_EQ(Address(name), address);

  // ---- rename: Incus refuses it for a running tenant, and nothing moves;
  // stopped, everything follows the new name
  RunOutput refused = Tool({"rename", name, renamed});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(FirstLine(refused.err), "Error: Renaming of running instance not allowed");
  EXPECT_EQ(State(name), "RUNNING");
  EXPECT_EQ(DomainRows(services()), Registered(name, address));
  ASSERT_EQ(Tool({"stop", name}).status, 0);
  RunOutput rename = Tool({"rename", name, renamed}, true);
  ASSERT_EQ(rename.status, 0) << rename.out << rename.err;
  EXPECT_EQ(rename.out + rename.err, "");
  EXPECT_EQ(State(name), "");
  EXPECT_EQ(State(renamed), "STOPPED");
  EXPECT_EQ(DomainRows(services()), Registered(renamed, address));
  EXPECT_EQ(TenantRowAgainstLxd(renamed), "");
  EXPECT_EQ(Pull(renamed, "/etc/hostname"), renamed);
  EXPECT_EQ(Pull(renamed, kSettings), Settings(renamed));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Site(name))));
  ASSERT_EQ(Tool({"start", renamed}).status, 0);
  ExpectReached(renamed, address, apache(), "renamed");
  EXPECT_EQ(SipToKamailio("OPTIONS", "sip:" + name + "." + kFqdn, "old-name"),
            "SIP/2.0 404 Not here\n");
  check = Tool({"check", "--format", "json"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.out, "[]\n");

  // ---- delete: nothing of the tenant remains
  RunOutput del = Tool({"delete", renamed}, true);
  ASSERT_EQ(del.status, 0) << del.out << del.err;
  EXPECT_EQ(del.out, "I: stopping " + renamed + "\nI: deleting " + renamed + "\n");
  EXPECT_EQ(del.err, "");
  EXPECT_EQ(State(renamed), "");
  for (const char* table : {"domain", "domain_attrs", "dispatcher", "dialplan"}) {
    EXPECT_EQ(services().Query(std::string("SELECT COUNT(*) FROM ") + table), (Rows{{"0"}}))
        << table;
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(Site(renamed))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(EnabledSite(renamed))));
  EXPECT_EQ(Tool({"list", "--format", "csv"}).out.find(kPrefix), std::string::npos);
}

// init and start make a container the tool has not wired yet: check names
// what is missing, config wires it.
TEST_F(TenantLifecycle, ConfigWiresATenantThatInitAndStartMade) {
  const std::string name = kPrefix + "c1";
  DeleteLeftovers();
  RunOutput init = Tool({"init", kImage, name, "--mem", "512MB", "--hd", "2GiB"});
  ASSERT_EQ(init.status, 0) << init.out << init.err;
  EXPECT_EQ(init.out, "I: Init container...\n");
  EXPECT_EQ(State(name), "STOPPED");
  RunOutput start = Tool({"start", name});
  ASSERT_EQ(start.status, 0) << start.out << start.err;
  EXPECT_EQ(start.err, "");
  ASSERT_EQ(State(name), "RUNNING");
  const std::string address = Address(name);
  ASSERT_FALSE(address.empty());
  EXPECT_EQ(DomainRows(services()), Rows{});

  RunOutput config = Tool({"config", name}, true);
  ASSERT_EQ(config.status, 0) << config.out << config.err;
  EXPECT_EQ(config.out, "I: Config container...\n");
  EXPECT_EQ(DomainRows(services()), Registered(name, address));
  EXPECT_EQ(Pull(name, kSettings), Settings(name));
  EXPECT_EQ(fs::read_symlink(EnabledSite(name)), "../sites-available/container-" + name + ".conf");
  ExpectReached(name, address, apache(), "configured");
  RunOutput check = Tool({"check", "--format", "json"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.out, "[]\n");
  ASSERT_EQ(Tool({"delete", name}, true).status, 0);
}

TEST_F(TenantLifecycle, ARunningTenantsBackupLeavesNoSnapshotAndRestoresIt) {
  const std::string name = kPrefix + "b1";
  const std::string marker = "/var/lib/asterisk/marker";
  DeleteLeftovers();
  RunOutput launch = Tool({"launch", kImage, name, "--mem", "512MB", "--hd", "2GiB"}, true);
  ASSERT_EQ(launch.status, 0) << launch.out << launch.err;
  RunOutput import =
      box_->Run({"did", "import"}, "\"Tenant name\",\"Pattern\"\n\"" + name + "\",\"4951*\"\n");
  ASSERT_EQ(import.status, 0) << import.err;
  ASSERT_TRUE(Lxc({"exec", name, "--", "sh", "-c",
                   "mkdir -p /var/lib/asterisk && echo 'calls: 48211' > " + marker})
                  .status);
  const std::string limits = Limits(name);

  // ---- backup while it runs: it keeps running, no snapshot is left
  const std::string file = box_->dir() + "/" + name + ".tar";
  RunOutput backup = Tool({"backup", name, file});
  ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
  EXPECT_THAT(backup.out, HasSubstr("Backup of " + name + " written to " + file + "\n"));
  EXPECT_EQ(State(name), "RUNNING");
  EXPECT_EQ(Snapshots(name), "[]");
  EXPECT_EQ(Output(Lxc({"list", "-c", "n", "--format", "csv", "^" + kPrefix})), name + "\n");

  // ---- deleted and restored: its files, limits, rules and routes back
  ASSERT_EQ(Tool({"delete", name}, true).status, 0);
  ASSERT_EQ(State(name), "");
  RunOutput restore = Tool({"restore", file}, true);
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  EXPECT_THAT(restore.out, HasSubstr("Restored " + name + " from " + file + "\n"));
  ASSERT_EQ(State(name), "RUNNING");
  const std::string address = Address(name);
  ASSERT_FALSE(address.empty());
  ExpectOnTheBridge(address);
  EXPECT_EQ(Pull(name, marker), "calls: 48211\n");
  EXPECT_EQ(Pull(name, kSettings), Settings(name));
  EXPECT_EQ(Limits(name), limits);
  EXPECT_EQ(Snapshots(name), "[]");
  EXPECT_EQ(DomainRows(services()), Registered(name, address));
  EXPECT_EQ(services().Query("SELECT match_exp FROM dialplan"), (Rows{{"4951*"}}));
  EXPECT_EQ(TenantRowAgainstLxd(name), "");
  ExpectReached(name, address, apache(), "restored");
  ExpectRoutedTo("INVITE", "sip:4951777@" + kFqdn, name, "restored-number");
  RunOutput check = Tool({"check", "--format", "json"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.out, "[]\n");
  ASSERT_EQ(Tool({"delete", name}, true).status, 0);
}

}  // namespace
}  // namespace zarn::testing
