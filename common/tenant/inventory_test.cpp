#include "common/tenant/inventory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zarn::inventory {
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

TEST(ServesHttpsTest, AVirtualHostOnPort443) {
  EXPECT_TRUE(ServesHttps("<IfModule mod_ssl.c>\n  <VirtualHost _default_:443>\n"));
  EXPECT_TRUE(ServesHttps("<VirtualHost *:443>\n"));
  EXPECT_FALSE(ServesHttps("<VirtualHost *:80>\n# :443\n"));
}

TEST(FrontStateTest, OneLineOfJsonThereAndBack) {
  FrontState state{.fqdn = "pbx.example.net"};
  state.loaded.domains = {{"web01", "1"}, {"10.0.3.15", "1"}};
  state.loaded.dispatcher = {{"1", "sip:10.0.3.15:5060"}};
  state.loaded.rules_probed = true;
  state.loaded.rules = {{"1", "1"}, {"2", ""}};
  state.sites = {{"web01", "<VirtualHost *:80>\n\tServerName x\n</VirtualHost>\n", true},
                 {"web02", std::nullopt, true}};
  state.default_https_site = true;
  state.apache_reload_pending = true;
  state.loaded.hash_entries = 969000;
  state.loaded.tree_entries = 0;
  const std::string text = FormatFrontState(state);
  EXPECT_EQ(text.find('\n'), text.size() - 1);  // one line: the last the far side writes
  auto parsed = ParseFrontState(text);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->fqdn, state.fqdn);
  ASSERT_EQ(parsed->loaded.domains.size(), 2u);
  EXPECT_EQ(parsed->loaded.domains[1].domain, "10.0.3.15");
  EXPECT_EQ(parsed->loaded.dispatcher[0].destination, "sip:10.0.3.15:5060");
  EXPECT_EQ(parsed->loaded.rules, state.loaded.rules);
  EXPECT_TRUE(parsed->loaded.rules_probed);
  ASSERT_EQ(parsed->sites.size(), 2u);
  EXPECT_EQ(parsed->sites[0].content, state.sites[0].content);
  EXPECT_FALSE(parsed->sites[1].content);
  EXPECT_TRUE(parsed->default_https_site);
  EXPECT_TRUE(parsed->apache_reload_pending);
  EXPECT_EQ(parsed->loaded.hash_entries, 969000u);
  EXPECT_EQ(parsed->loaded.tree_entries, 0u);
  // A front whose Kamailio has no such structures says nothing of them.
  FrontState without{.fqdn = "pbx.example.net"};
  auto bare = ParseFrontState(FormatFrontState(without));
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_EQ(bare->loaded.hash_entries, std::nullopt);
  EXPECT_EQ(bare->loaded.tree_entries, std::nullopt);

  for (const char* broken :
       {"", "[]", "{\"sites\": []}", "{\"domains\": [[1, 2]]}", "ssh: Permission denied",
        "{\"domains\": [], \"dispatcher\": [], \"sites\": [], \"hash_entries\": -1}",
        "{\"domains\": [], \"dispatcher\": [], \"sites\": [], \"tree_entries\": \"2\"}"}) {
    EXPECT_FALSE(ParseFrontState(broken)) << broken;
  }
}

TEST(FrontStateTest, TheRequestCarriesEachDidsSampleNumber) {
  const FrontStateRequest request{
      .loaded = true, .probe_rules = false, .samples = {{"1", "4930123"}, {"7", "12"}}};
  auto parsed = ParseFrontStateRequest(FormatFrontStateRequest(request));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->loaded);
  EXPECT_FALSE(parsed->probe_rules);
  EXPECT_EQ(parsed->samples, request.samples);
  EXPECT_FALSE(ParseFrontStateRequest("{\"loaded\": true}"));
  EXPECT_FALSE(ParseFrontStateRequest(
      "{\"loaded\": true, \"probe_rules\": true, \"samples\": {\"1\": \"\"}}"));
}

}  // namespace
}  // namespace zarn::inventory
