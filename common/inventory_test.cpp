/*
 * Pins down how the outside texts become inventory rows, using samples of LXD's JSON, kamcmd's
 * dumps and Apache's site files. The samples include the neighbours a careless parser would mix
 * in, such as a loopback address, a repeated field name or a port number in a comment.
 * MarkOfflineMembers is tested on parsed containers and on hand-made ones. No service is asked;
 * all input is in the constants and literals here.
 */
#include "common/inventory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zarn::inventory {
namespace {

// Cut down from LXD 5.0's "lxc list --format json": a running container
// whose loopback comes first and whose own device sets the root size, a
// stopped one with its root disk from the profile.
constexpr char kLxdList[] = R"([
 {"name":"web01","status":"Running",
  "config":{"limits.memory":"1GiB"},
  "expanded_config":{"limits.memory":"1GiB","limits.memory.enforce":"hard",
                     "limits.cpu.allowance":"50ms/100ms"},
  "expanded_devices":{"eth0":{"type":"nic","network":"lxdbr0"},
                      "root":{"path":"/","pool":"default","size":"15GiB","type":"disk"}},
  "state":{"status":"Running","network":{
    "lo":{"addresses":[{"family":"inet","address":"127.0.0.1","scope":"local"}]},
    "eth0":{"addresses":[{"family":"inet6","address":"fe80::1","scope":"link"},
                         {"family":"inet","address":"10.0.3.15","scope":"global"}]}}}},
 {"name":"web02","status":"Stopped","expanded_config":{},
  "expanded_devices":{"root":{"path":"/","pool":"default","type":"disk"}},
  "state":null}
])";

// Status turns to upper case, and the address is the global IPv4 one, although loopback and a
// link-local IPv6 address come earlier. The stopped container has a null state and a root disk
// without a size, which must give empty strings and not an error.
TEST(ParseLxdListTest, TakesNameStateAddressLimitsAndRootSize) {
  auto containers = ParseLxdList(kLxdList);
  ASSERT_TRUE(containers) << containers.error().message;
  ASSERT_EQ(containers->size(), 2u);
  const Container& web01 = (*containers)[0];
  EXPECT_EQ(web01.name, "web01");
  EXPECT_EQ(web01.state, "RUNNING");
  EXPECT_EQ(web01.address, "10.0.3.15");
  EXPECT_EQ(web01.memory, "1GiB");
  EXPECT_EQ(web01.memory_enforce, "hard");
  EXPECT_EQ(web01.cpu_allowance, "50ms/100ms");
  EXPECT_EQ(web01.disk_size, "15GiB");
  const Container& web02 = (*containers)[1];
  EXPECT_EQ(web02.state, "STOPPED");
  EXPECT_EQ(web02.address, "");
  EXPECT_EQ(web02.disk_size, "");
}

// LXD's location "none" and a missing location both have to end up as "", since MarkOfflineMembers
// tells a cluster member from a single host by it.
TEST(ParseLxdListTest, LocationIsTheMemberAndEmptyOnASingleHost) {
  auto containers = ParseLxdList(
      R"([{"name":"a","status":"Error","location":"m2"},)"
      R"({"name":"b","status":"Stopped","location":"none"},{"name":"c","status":"Error"}])");
  ASSERT_TRUE(containers) << containers.error().message;
  ASSERT_EQ(containers->size(), 3u);
  EXPECT_EQ((*containers)[0].location, "m2");
  EXPECT_EQ((*containers)[1].location, "");
  EXPECT_EQ((*containers)[2].location, "");

  // Only "a" is both in error and on a member; "b" is merely stopped, so it stays unmarked.
  MarkOfflineMembers(*containers, {{"m2", "Offline"}});
  EXPECT_TRUE((*containers)[0].member_offline);
  EXPECT_FALSE((*containers)[1].member_offline);
}

TEST(MarkOfflineMembersTest, InErrorOnAMemberWhateverTheClusterSays) {
  using C = Container;
  // The four combine state and location: two in error on members, one running on a member, and one
  // in error without a member.
  std::vector<C> containers = {{.name = "a", .state = "ERROR", .location = "m1"},
                               {.name = "b", .state = "ERROR", .location = "m2"},
                               {.name = "c", .state = "RUNNING", .location = "m1"},
                               {.name = "d", .state = "ERROR"}};
  // m1 is still "Online" here, yet its container in error must be marked: the state decides, and
  // the status is just recorded. The running container on the same m1 shows that the mark belongs
  // to the container, not to the whole member.
  MarkOfflineMembers(containers, {{"m1", "Online"}, {"m2", "Offline"}});
  EXPECT_TRUE(containers[0].member_offline);  // the grey time before the cluster notices
  EXPECT_EQ(containers[0].member_status, "Online");
  EXPECT_TRUE(containers[1].member_offline);
  EXPECT_EQ(containers[1].member_status, "Offline");
  EXPECT_FALSE(containers[2].member_offline);
  EXPECT_FALSE(containers[3].member_offline);  // a single host's own error state
}

TEST(ParseLxdListTest, RefusesWhatIsNotAListOfNamedInstances) {
  // Empty text, an object, an instance without a name, cut-off JSON and null are all errors. An
  // empty list is not: it means that there are no containers.
  for (const char* text : {"", "{}", "[{\"status\":\"Running\"}]", "[1", "null"}) {
    EXPECT_FALSE(ParseLxdList(text)) << text;
  }
  EXPECT_TRUE(ParseLxdList("[]"));
}

// Kamailio 5.6's replies, as kamcmd prints them.
constexpr char kDomainDump[] =
    "{\n\tdomains: {\n\t\t{\n\t\t\tdomain: demo1\n\t\t\tdid: 1\n\t\t}\n"
    "\t\t{\n\t\t\tdomain: 10.231.7.145\n\t\t\tdid: 1\n\t\t}\n\t}\n"
    "\tattributes: {\n\t\t{\n\t\t\tdid: 1\n\t\t\tattrs: {\n\t\t\t\tsetid\n\t\t\t}\n\t\t}\n\t}\n}\n";
// The set ID appears once per SET, above its TARGETS, so a destination has to take it from the
// enclosing block. The second DEST lacks FLAGS and PRIORITY, which must not matter.
constexpr char kDispatcherList[] =
    "{\n\tNRSETS: 2\n\tRECORDS: {\n\t\tSET: {\n\t\t\tID: 1\n\t\t\tTARGETS: {\n"
    "\t\t\t\tDEST: {\n\t\t\t\t\tURI: sip:10.231.7.145:5060\n\t\t\t\t\tFLAGS: AX\n"
    "\t\t\t\t\tPRIORITY: 1\n\t\t\t\t}\n\t\t\t}\n\t\t}\n\t\tSET: {\n\t\t\tID: 4\n"
    "\t\t\tTARGETS: {\n\t\t\t\tDEST: {\n\t\t\t\t\tURI: sip:10.231.7.9:5060\n"
    "\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n}\n";
// Three rules, two with ATTRS 1 and one with ATTRS 3. The later entries leave out most fields, so
// the count may rest on ATTRS alone.
constexpr char kDialplanDump[] =
    "{\n\tDPID: 1\n\tENTRIES: {\n\t\tENTRY: {\n\t\t\tPRIO: 1\n\t\t\tMATCHOP: 2\n"
    "\t\t\tMATCHEXP: 4930123*\n\t\t\tMATCHLEN: 0\n\t\t\tSUBSTEXP: <null string>\n"
    "\t\t\tREPLEXP: <null string>\n\t\t\tATTRS: 1\n\t\t}\n\t\tENTRY: {\n"
    "\t\t\tMATCHEXP: 4940555[0-9]\n\t\t\tATTRS: 1\n\t\t}\n\t\tENTRY: {\n"
    "\t\t\tMATCHEXP: 49301\n\t\t\tATTRS: 3\n\t\t}\n\t}\n}\n";

// "did" occurs again in the attributes block. Two rows, not three, show that this block adds none,
// and both domains share did 1.
TEST(KamcmdDumpTest, DomainsWithTheirDidsAndNotTheAttributes) {
  auto rows = ParseDomainDump(kDomainDump);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].domain, "demo1");
  EXPECT_EQ((*rows)[1].domain, "10.231.7.145");
  EXPECT_EQ((*rows)[1].did, "1");
}

TEST(KamcmdDumpTest, DispatcherDestinationsBySet) {
  auto rows = ParseDispatcherList(kDispatcherList);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].setid, "1");
  EXPECT_EQ((*rows)[0].destination, "sip:10.231.7.145:5060");
  EXPECT_EQ((*rows)[1].setid, "4");
  EXPECT_EQ((*rows)[1].destination, "sip:10.231.7.9:5060");
}

// The result is a count per attrs value, not a list of rules: 2 for "1" and 1 for "3".
TEST(KamcmdDumpTest, DialplanRulesCountedByAttrs) {
  auto rules = ParseDialplanDump(kDialplanDump);
  ASSERT_TRUE(rules);
  EXPECT_EQ(*rules, (std::map<std::string, size_t>{{"1", 2}, {"3", 1}}));
}

// Both replies start with "error: 500", so the code cannot tell them apart; the wording has to.
// The failure carries Kamailio's line without its newline.
TEST(KamcmdDumpTest, NothingLoadedIsEmptyAndAnyOtherErrorIsAnError) {
  auto none = ParseDialplanDump("error: 500 - Dialplan ID not matched\n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto failed = ParseDialplanDump("error: 500 - command dialplan.dump not found\n");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "error: 500 - command dialplan.dump not found");
  EXPECT_FALSE(ParseDomainDump("error: 500 - Reload failed\n"));
}

// The port counts inside a VirtualHost line, also when that is nested in an IfModule block and
// whatever the address before it. In the last text :443 stands in a comment below a port 80 host,
// so it must not count.
TEST(ServesHttpsTest, AVirtualHostOnPort443) {
  EXPECT_TRUE(ServesHttps("<IfModule mod_ssl.c>\n  <VirtualHost _default_:443>\n"));
  EXPECT_TRUE(ServesHttps("<VirtualHost *:443>\n"));
  EXPECT_FALSE(ServesHttps("<VirtualHost *:80>\n# :443\n"));
}

}  // namespace
}  // namespace zarn::inventory
