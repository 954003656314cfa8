// A tenant in one file, against the real services (tests/workflow/tier.h):
// backed up while it runs, deleted, restored under its own name and under a
// new one; each time its PBX data, its limits and its DID rules come back,
// Kamailio routes its domain and its numbers to it and Apache serves its
// page. Backed up while stopped, it comes back with its new address's rows
// only; restored beside the original, each is reached by its own name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/lxd_project.h"
#include "tests/support/tenant_probes.h"
#include "tests/workflow/tier.h"

namespace zarn::testing {
namespace {

using ::testing::HasSubstr;

const std::string kMarkerPath = "/var/lib/asterisk/marker";
const std::string kMarkerLine = "calls since 2019: 48211";

// What LXD holds of a container's limits, to compare before and after.
std::string Limits(const std::string& name) {
  std::string limits;
  for (const char* key : {"limits.memory", "limits.memory.enforce", "limits.cpu.allowance"}) {
    limits += std::string(key) + "=" + Output(Lxc({"config", "get", name, key}));
  }
  return limits + "root.size=" + Output(Lxc({"config", "device", "get", name, "root", "size"}));
}

TEST_F(TenantLifecycle, BackupOfARunningTenantRestoresItWholeUnderItsNameAndANewOne) {
  const std::string name = kPrefix + "b1";
  const std::string renamed = kPrefix + "b2";
  RunOutput launch = Tool(
      {"launch", kImage, name, "--mem", "512MB", "--mem-enforce", "hard", "--hd", "2GiB"}, true);
  ASSERT_EQ(launch.status, 0) << launch.out << launch.err;
  RunOutput import = box_->Run({"did", "import"}, "\"Tenant name\",\"Pattern\"\n\"" + name +
                                                      "\",\"4951*\"\n\"" + name + "\",\"4952*\"\n");
  ASSERT_EQ(import.status, 0) << import.err;
  ASSERT_TRUE(Lxc({"exec", name, "--", "sh", "-c",
                   "mkdir -p /var/lib/asterisk && echo '" + kMarkerLine + "' > " + kMarkerPath})
                  .status);
  const std::string limits = Limits(name);

  const std::string file = box_->dir() + "/" + name + ".tar";
  RunOutput backup = Tool({"backup", name, file});
  ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
  EXPECT_THAT(backup.out, HasSubstr("Backup of " + name + " written to " + file + "\n"));
  // It kept running, and neither the snapshot nor its copy is left.
  EXPECT_EQ(State(name), "RUNNING");
  EXPECT_EQ(FirstLine(Output(Lxc(
                {"query", "/1.0/instances/" + name + "/snapshots?project=" + LxdProject::Name()}))),
            "[]");
  EXPECT_EQ(Output(Lxc({"list", "-c", "n", "--format", "csv", "^" + kPrefix})), name + "\n");

  // The tenant as it must come back under `tenant`: its own files and
  // limits, its rules under its did, routed and served, check clean.
  auto expect_whole = [&](const std::string& tenant) {
    SCOPED_TRACE(tenant);
    const std::string domain = tenant + "." + kFqdn;
    ASSERT_EQ(State(tenant), "RUNNING");
    const std::string address = Address(tenant);
    ASSERT_FALSE(address.empty());
    EXPECT_EQ(Pull(tenant, kMarkerPath), kMarkerLine + "\n");
    // Pushed before the first start; LXD's template may write it again then.
    EXPECT_EQ(FirstLine(Pull(tenant, "/etc/hostname")), tenant);
    EXPECT_EQ(Pull(tenant, kSettings), Settings(tenant));
    EXPECT_EQ(Limits(tenant), limits);
    EXPECT_EQ(Output(Lxc({"config", "get", tenant, "user.zarn-lxc.restore"})), "\n");

    const Rows did =
        services().Query("SELECT did FROM domain WHERE domain = ?", {mysql::Param::Text(tenant)});
    ASSERT_EQ(did.size(), 1u);
    EXPECT_EQ(services().Query("SELECT domain FROM domain WHERE did = ? ORDER BY id",
                               {mysql::Param::Text(did[0][0])}),
              (Rows{{tenant}, {domain}, {address}}));
    EXPECT_EQ(services().Query("SELECT match_exp FROM dialplan WHERE attrs = ? ORDER BY match_exp",
                               {mysql::Param::Text(did[0][0])}),
              (Rows{{"4951*"}, {"4952*"}}));

    ASSERT_TRUE(WaitForSipPort(tenant));
    const std::string domain_uri = "sip:" + domain;
    const std::string number_uri = "sip:4952777@" + kFqdn;
    ExpectRoutedTo("OPTIONS", domain_uri, tenant, tenant + "-domain");
    ExpectRoutedTo("INVITE", number_uri, tenant, tenant + "-number");
    ASSERT_TRUE(WaitForWebPage(tenant, address));
    EXPECT_EQ(apache().HttpsBody(domain, "/"), WebPage(tenant));
    RunOutput check = Tool({"check", tenant});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  };

  RunOutput del = Tool({"delete", name}, true);
  ASSERT_EQ(del.status, 0) << del.out << del.err;
  ASSERT_EQ(State(name), "");
  RunOutput restore = Tool({"restore", file}, true);
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  EXPECT_THAT(restore.out, HasSubstr("Restored " + name + " from " + file + "\n"));
  expect_whole(name);
  EXPECT_EQ(TenantRowAgainstLxd(name), "");

  // Under a new name: the tenant domain, the host name and the proxy
  // settings follow it, and the old name routes nowhere.
  del = Tool({"delete", name}, true);
  ASSERT_EQ(del.status, 0) << del.out << del.err;
  restore = Tool({"restore", file, renamed}, true);
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  EXPECT_THAT(restore.out, HasSubstr("Restored " + renamed + " from " + file + "\n"));
  expect_whole(renamed);
  EXPECT_EQ(TenantRowAgainstLxd(renamed), "");
  EXPECT_EQ(State(name), "");
  EXPECT_EQ(SipToKamailio("OPTIONS", "sip:" + name + "." + kFqdn, "old-name"),
            "SIP/2.0 404 Not here\n");
  EXPECT_EQ(apache().HttpAnswer(name + "." + kFqdn, "/"), "200 ");  // the default site
  ASSERT_EQ(Tool({"delete", renamed}, true).status, 0);
}

// The did of `name`'s registration ("" when none).
std::string DidOf(KamailioServices& services, const std::string& name) {
  const Rows rows =
      services.Query("SELECT did FROM domain WHERE domain = ?", {mysql::Param::Text(name)});
  return rows.size() == 1 ? rows[0][0] : "";
}

// A tenant backed up while it is stopped has no address LXD reports: the
// backup records the one it is registered with, and the restore (which
// starts it, with whatever address it gets) leaves rows naming only the
// address it has now.
TEST_F(TenantLifecycle, AStoppedTenantsRoundTripNamesOnlyItsAddressNow) {
  const std::string name = kPrefix + "b3";
  RunOutput launch = Tool({"launch", kImage, name, "--hd", "2GiB"}, true);
  ASSERT_EQ(launch.status, 0) << launch.out << launch.err;
  RunOutput import =
      box_->Run({"did", "import"}, "\"Tenant name\",\"Pattern\"\n\"" + name + "\",\"4953*\"\n");
  ASSERT_EQ(import.status, 0) << import.err;
  const std::string before = Address(name);
  ASSERT_FALSE(before.empty());
  RunOutput stop = Tool({"stop", name});
  ASSERT_EQ(stop.status, 0) << stop.out << stop.err;

  const std::string file = box_->dir() + "/" + name + ".tar";
  RunOutput backup = Tool({"backup", name, file});
  ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
  EXPECT_EQ(State(name), "STOPPED");
  EXPECT_EQ(FirstLine(Output(Lxc(
                {"query", "/1.0/instances/" + name + "/snapshots?project=" + LxdProject::Name()}))),
            "[]");
  ASSERT_EQ(Tool({"delete", name}, true).status, 0);
  ForgetNeighbours();

  RunOutput restore = Tool({"restore", file}, true);
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  ASSERT_EQ(State(name), "RUNNING");
  const std::string address = Address(name);
  ASSERT_FALSE(address.empty());
  const std::string did = DidOf(services(), name);
  ASSERT_NE(did, "");
  EXPECT_EQ(services().Query("SELECT domain FROM domain WHERE did = ? ORDER BY domain",
                             {mysql::Param::Text(did)}),
            (Rows{{address}, {name}, {name + "." + kFqdn}}))
      << "address before the backup: " << before;
  EXPECT_EQ(services().Query("SELECT destination FROM dispatcher WHERE setid = ?",
                             {mysql::Param::Text(did)}),
            (Rows{{"sip:" + address + ":5060"}}));
  EXPECT_EQ(TenantRowAgainstLxd(name), "");
  ASSERT_TRUE(WaitForSipPort(name));
  ExpectRoutedTo("OPTIONS", "sip:" + name + "." + kFqdn, name, name + "-stopped-domain");
  ExpectRoutedTo("INVITE", "sip:4953100@" + kFqdn, name, name + "-stopped-number");
  RunOutput check = Tool({"check", name});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  ASSERT_EQ(Tool({"delete", name}, true).status, 0);
}

// Restored beside the original under a new name: the numbers the original
// routes are refused, naming them, and nothing changes; restored with
// --numbers, each tenant's domain reaches its own PBX and the shared number
// the original's (the first imported of a pattern wins it).
TEST_F(TenantLifecycle, ARestoreBesideTheOriginalReachesEachPbxByItsOwnName) {
  const std::string name = kPrefix + "b5";
  const std::string beside = kPrefix + "b6";
  RunOutput launch = Tool({"launch", kImage, name, "--hd", "2GiB"}, true);
  ASSERT_EQ(launch.status, 0) << launch.out << launch.err;
  RunOutput import =
      box_->Run({"did", "import"}, "\"Tenant name\",\"Pattern\"\n\"" + name + "\",\"4955*\"\n");
  ASSERT_EQ(import.status, 0) << import.err;
  const std::string file = box_->dir() + "/" + name + ".tar";
  RunOutput backup = Tool({"backup", name, file});
  ASSERT_EQ(backup.status, 0) << backup.out << backup.err;

  RunOutput refused = Tool({"restore", file, beside});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, file +
                             ": the manifest's rules 4955* are routed to another tenant "
                             "already (did " +
                             DidOf(services(), name) +
                             "); nothing changed (restore --numbers restores them too)\n");
  EXPECT_EQ(State(beside), "");
  EXPECT_EQ(DidOf(services(), beside), "");

  RunOutput restore = Tool({"restore", file, beside, "--numbers"}, true);
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  ASSERT_EQ(State(beside), "RUNNING");
  EXPECT_NE(DidOf(services(), beside), DidOf(services(), name));
  EXPECT_EQ(TenantRowAgainstLxd(beside), "");
  ASSERT_TRUE(WaitForSipPort(name));
  ASSERT_TRUE(WaitForSipPort(beside));
  ExpectRoutedTo("OPTIONS", "sip:" + name + "." + kFqdn, name, name + "-beside-domain");
  ExpectRoutedTo("OPTIONS", "sip:" + beside + "." + kFqdn, beside, beside + "-beside-domain");
  ExpectRoutedTo("INVITE", "sip:4955100@" + kFqdn, name, name + "-beside-number");
  ASSERT_TRUE(WaitForWebPage(beside, Address(beside)));
  EXPECT_EQ(apache().HttpsBody(beside + "." + kFqdn, "/"), WebPage(beside));
  ASSERT_EQ(Tool({"delete", beside}, true).status, 0);
  ASSERT_EQ(Tool({"delete", name}, true).status, 0);
}

}  // namespace
}  // namespace zarn::testing
