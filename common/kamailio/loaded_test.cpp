#include "common/kamailio/loaded.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zarn::kamailio {
namespace {

// Kamailio 5.6's replies, as kamcmd prints them.
constexpr char kDomainDump[] =
    "{\n\tdomains: {\n\t\t{\n\t\t\tdomain: demo1\n\t\t\tdid: 1\n\t\t}\n"
    "\t\t{\n\t\t\tdomain: 10.231.7.145\n\t\t\tdid: 1\n\t\t}\n\t}\n"
    "\tattributes: {\n\t\t{\n\t\t\tdid: 1\n\t\t\tattrs: {\n\t\t\t\tsetid\n\t\t\t}\n\t\t}\n\t}\n}\n";
constexpr char kDispatcherList[] =
    "{\n\tNRSETS: 2\n\tRECORDS: {\n\t\tSET: {\n\t\t\tID: 1\n\t\t\tTARGETS: {\n"
    "\t\t\t\tDEST: {\n\t\t\t\t\tURI: sip:10.231.7.145:5060\n\t\t\t\t\tFLAGS: AX\n"
    "\t\t\t\t\tPRIORITY: 1\n\t\t\t\t}\n\t\t\t}\n\t\t}\n\t\tSET: {\n\t\t\tID: 4\n"
    "\t\t\tTARGETS: {\n\t\t\t\tDEST: {\n\t\t\t\t\tURI: sip:10.231.7.9:5060\n"
    "\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n}\n";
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

TEST(KamcmdDumpTest, TranslationGivesTheRulesDid) {
  auto found = ParseTranslation("{\n\tOutput: 4930123\n\tAttributes: 1\n}\n");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "1");
  for (const char* none :
       {"error: 500 - No translation\n", "error: 400 - Empty translation table\n",
        "error: 500 - Dialplan ID not matched\n"}) {
    auto answer = ParseTranslation(none);
    ASSERT_TRUE(answer) << none;
    EXPECT_EQ(*answer, "") << none;
  }
  auto failed = ParseTranslation("error: 500 - command dialplan.translate not found\n");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "error: 500 - command dialplan.translate not found");
  EXPECT_FALSE(ParseDomainDump("error: 500 - Reload failed\n"));
}

// Kamailio 5.6's replies, the tenant did read from its own line and no
// other (a number's own digits are no did).
TEST(KamcmdDumpTest, HashAndTreeGiveTheTenantDidOrNothing) {
  EXPECT_EQ(ParseHashEntry("{\n\titem: {\n\t\tname: 4930123456\n\t\tvalue: 20\n\t\tflags: "
                           "2\n\t\texpire: NEVER\n\t}\n}\n"),
            "20");
  EXPECT_EQ(ParsePrefixMatch("did_prefix\n{\n\tPREFIX: 49301234\n\tTVALUE: 30\n}\n"), "30");
  for (const char* none :
       {"error: 500 - Key name doesn't exist in htable.\n", "error: 404 - Prefix not found\n",
        "error: 500 - No such htable\n", "error: 500 - command htable.get not found\n", ""}) {
    EXPECT_EQ(ParseHashEntry(none), std::nullopt) << none;
    EXPECT_EQ(ParsePrefixMatch(none), std::nullopt) << none;
  }
  EXPECT_EQ(ParsePrefixMatch("did_prefix\n{\n\tPREFIX: 4950\n}\n"), std::nullopt);
}

// htable.stats lists every hash of the configuration and mtree.summary
// the tree it is asked for: the count is the one of the structure named,
// and a reply without it (or an error) gives none.
TEST(KamcmdDumpTest, HashAndTreeCountsOfTheDidStructuresOnly) {
  const std::string stats =
      "{\n\tname: did_other\n\tslots: 16\n\tall: 7\n\tmin: 0\n\tmax: 1\n}\n"
      "{\n\tname: did\n\tslots: 1048576\n\tall: 969000\n\tmin: 0\n\tmax: 3\n}\n";
  EXPECT_EQ(ParseHashCount(stats), 969000u);
  EXPECT_EQ(ParseHashCount("{\n\tname: did_other\n\tslots: 16\n\tall: 7\n}\n"), std::nullopt);
  EXPECT_EQ(ParseTreeCount("{\n\ttable: did_prefix\n\titem: {\n\t\tttype: 0\n\t\tmemsize: "
                           "1924\n\t\tnrnodes: 8\n\t\tnritems: 2\n\t\treload_count: "
                           "1\n\t\treload_time: 1798939452\n\t}\n}\n"),
            2u);
  EXPECT_EQ(ParseTreeCount("{\n\ttable: other\n\titem: {\n\t\tnritems: 2\n\t}\n}\n"), std::nullopt);
  for (const char* none : {"error: 500 - command htable.stats not found\n",
                           "error: 404 - Tree not found\n", "", "{\n\tname: did\n\tall: x\n}\n"}) {
    EXPECT_EQ(ParseHashCount(none), std::nullopt) << none;
    EXPECT_EQ(ParseTreeCount(none), std::nullopt) << none;
  }
}

// kamcmd's interactive mode, as Kamailio 5.6's kamcmd 1.5 prints it with
// its questions on standard input: the banner, each question's prompt
// line, its reply, and a last prompt at the end of the input.
TEST(KamcmdDumpTest, RepliesOfQuestionsReadFromStandardInput) {
  const std::vector<std::string> lines = {"htable.get did s:4930123456",
                                          "htable.get did s:4930999999",
                                          "mtree.match did_prefix s:4930123 0"};
  const std::string banner =
      "kamcmd 1.5\nCopyright 2006 iptelorg GmbH\nThis is free software with ABSOLUTELY NO "
      "WARRANTY.\nFor details type `warranty'.\n";
  const std::string hash = "{\n\titem: {\n\t\tname: 4930123456\n\t\tvalue: 20\n\t}\n}\n";
  const std::string none = "error: 500 - Key name doesn't exist in htable.\n";
  // A reply that quotes the next question inside a line is still the reply.
  const std::string tree = "did_prefix\n{\n\tPREFIX: kamcmd> htable.get did s:4930999999\n}\n";
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> replies;
  };
  const std::vector<Case> cases = {
      {"all answered",
       banner + "kamcmd> " + lines[0] + "\n" + hash + "kamcmd> " + lines[1] + "\n" + none +
           "kamcmd> " + lines[2] + "\n" + tree + "kamcmd> ",
       {hash, none, tree}},
      {"no last prompt",
       "kamcmd> " + lines[0] + "\n" + hash + "kamcmd> " + lines[1] + "\n" + none + "kamcmd> " +
           lines[2] + "\n" + tree,
       {hash, none, tree}},
      {"cut off after the second question",
       banner + "kamcmd> " + lines[0] + "\n" + hash + "kamcmd> " + lines[1] + "\n",
       {hash, "", ""}},
      {"prompts only (nothing loaded)",
       "kamcmd> " + lines[0] + "\nkamcmd> " + lines[1] + "\nkamcmd> " + lines[2] + "\nkamcmd> ",
       {"", "", ""}},
      {"nothing printed", "", {"", "", ""}},
      {"a question's prompt missing ends the replies",
       "kamcmd> " + lines[0] + "\n" + hash + "kamcmd> " + lines[2] + "\n" + tree,
       {hash + "kamcmd> " + lines[2] + "\n" + tree, "", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseKamcmdReplies(c.text, lines), c.replies) << c.what;
  }
  // The hash's reply read through it gives the tenant did.
  EXPECT_EQ(ParseHashEntry(ParseKamcmdReplies(cases[0].text, lines)[0]), "20");
}

}  // namespace
}  // namespace zarn::kamailio
