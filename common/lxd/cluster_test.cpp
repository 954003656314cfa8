/*
 * Checks the cluster calls without a cluster: ScriptedSystem holds the answer for each command
 * line, and the functions under test run against it. The parsers and CheckMember need no script
 * and are given text or lists directly. Messages are compared whole, so a change of wording in
 * cluster.cpp shows up here.
 */
#include "common/lxd/cluster.h"

#include <gtest/gtest.h>

#include "tests/support/scripted_system.h"

namespace zarn {
namespace {

using testing::Exit;
using testing::Ok;
using testing::ScriptedSystem;

// As LXD 5.0.2 prints them (shortened to the keys that matter).
constexpr char kTwoMembers[] =
    R"([{"server_name":"m1","url":"https://100.64.77.11:8443","database":true,)"
    R"("status":"Online","message":"Fully operational"},)"
    R"({"server_name":"m2","url":"https://100.64.77.12:8443","database":false,)"
    R"("status":"Offline","message":"No heartbeat for 30s"}])";

TEST(ClusterMembers, ListedWithTheirStatus) {
  ScriptedSystem sys;
  // The command is scripted by full path and exact arguments, as ClusterMembers runs it.
  sys.Answer({"/usr/bin/lxc", "cluster", "list", "--format", "json"}, Ok(kTwoMembers));
  auto members = ClusterMembers();
  ASSERT_TRUE(members) << members.error().message;
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].name, "m1");
  EXPECT_TRUE((*members)[0].online());
  EXPECT_EQ((*members)[1].status, "Offline");
  EXPECT_FALSE((*members)[1].online());
}

TEST(ClusterMembers, ASingleHostHasNoneAndAnUnreachableLxdIsAnError) {
  {
    // The listing fails, but the cluster record says `"enabled":false`, so the failure becomes an
    // empty list.
    ScriptedSystem sys;
    sys.Answer({"/usr/bin/lxc", "cluster", "list", "--format", "json"}, Exit(1));
    sys.Answer({"/usr/bin/lxc", "query", "/1.0/cluster"},
               Ok(R"({"server_name":"","enabled":false,"member_config":[]})"));
    auto members = ClusterMembers();
    ASSERT_TRUE(members) << members.error().message;
    EXPECT_TRUE(members->empty());
  }
  {
    ScriptedSystem sys;
    sys.Answer({"/usr/bin/lxc", "cluster", "list", "--format", "json"},
               Exit(1, "Error: connection refused\n"));
    // With the record unreadable too, the host cannot be taken for a single one. The message is
    // then the listing's standard error, without its final newline, behind the client's name and
    // command.
    sys.Answer({"/usr/bin/lxc", "query", "/1.0/cluster"}, Exit(1));
    auto members = ClusterMembers();
    ASSERT_FALSE(members);
    EXPECT_EQ(members.error().message, "lxc cluster list: Error: connection refused");
  }
}

TEST(ParseClusterList, RefusesWhatIsNotAListOfNamedMembers) {
  // In order: no JSON, not a list, no name, an empty name, a name that is a number, and an entry
  // that is not an object.
  for (const char* json :
       {"", "{}", "[{}]", R"([{"server_name":""}])", R"([{"server_name":7}])", "[1]"}) {
    EXPECT_FALSE(ParseClusterList(json)) << json;
  }
}

TEST(ParseMemberFreeMemory, TotalLessUsed) {
  auto free = ParseMemberFreeMemory(
      R"({"cpu":{},"memory":{"total":25000000000,"used":5000000000,"nodes":[]}})");
  ASSERT_TRUE(free);
  EXPECT_EQ(*free, 20000000000u);
  // In order: no JSON, not an object, memory without its keys, a negative total, and a total given
  // as text.
  for (const char* json : {"", "[]", R"({"memory":{}})", R"({"memory":{"total":-1,"used":0}})",
                           R"({"memory":{"total":"1","used":0}})"}) {
    EXPECT_FALSE(ParseMemberFreeMemory(json)) << json;
  }
}

TEST(CheckMember, OnlyAnOnlineMemberOfTheCluster) {
  const std::vector<Member> members = {{"m1", "Online"}, {"m2", "Offline"}, {"m3", "Evacuated"}};
  EXPECT_TRUE(CheckMember(members, "m1"));
  const std::pair<const char*, const char*> refused[] = {
      {"m2", "member m2 is Offline"},
      {"m3", "member m3 is Evacuated"},
      {"m9", "the cluster has no member m9 (members: m1, m2, m3)"},
  };
  for (const auto& [name, message] : refused) {
    // A member that exists is refused by its status; an unknown one gets the list of names,
    // offline members included.
    auto checked = CheckMember(members, name);
    ASSERT_FALSE(checked) << name;
    EXPECT_EQ(checked.error().message, message);
  }
  auto single = CheckMember({}, "m1");
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().message, "LXD is not a cluster here: there is no member m1");
}

}  // namespace
}  // namespace zarn
