/*
 * Pins down the text two fronts exchange: a state or a request is formatted, parsed back and
 * compared field by field, so a change to one direction without the other fails here. Malformed
 * input must give an error, not a partly filled value. The check for an HTTPS virtual host is
 * tested on literal Apache configuration.
 */
#include "common/tenant/inventory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zarn::inventory {
namespace {

TEST(ServesHttpsTest, AVirtualHostOnPort443) {
  EXPECT_TRUE(ServesHttps("<IfModule mod_ssl.c>\n  <VirtualHost _default_:443>\n"));
  EXPECT_TRUE(ServesHttps("<VirtualHost *:443>\n"));
  // The port must come from the VirtualHost line itself: here ":443" stands only in an Apache
  // comment.
  EXPECT_FALSE(ServesHttps("<VirtualHost *:80>\n# :443\n"));
}

TEST(FrontStateTest, OneLineOfJsonThereAndBack) {
  FrontState state{.fqdn = "pbx.example.net"};
  state.loaded.domains = {{"web01", "1"}, {"10.0.3.15", "1"}};
  state.loaded.dispatcher = {{"1", "sip:10.0.3.15:5060"}};
  state.loaded.rules_probed = true;
  state.loaded.rules = {{"1", "1"}, {"2", ""}};
  // The content's line breaks must be escaped in the JSON, or the one-line check below fails.
  state.sites = {{"web01", "<VirtualHost *:80>\n\tServerName x\n</VirtualHost>\n", true},
                 {"web02", std::nullopt, true}};
  state.default_https_site = true;
  state.apache_reload_pending = true;
  state.loaded.hash_entries = 969000;
  // Zero is a real count and must come back as 0, not as the nullopt of an absent one.
  state.loaded.tree_entries = 0;
  const std::string text = FormatFrontState(state);
  // The first line break must also be the last character. Empty text would pass, as both sides
  // wrap to npos, but the parse below rejects it.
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

  // The last two have the three lists, leaving only the negative or quoted count to be refused.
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
  // All three keys are present, so the empty sample number is what fails.
  EXPECT_FALSE(ParseFrontStateRequest(
      "{\"loaded\": true, \"probe_rules\": true, \"samples\": {\"1\": \"\"}}"));
}

}  // namespace
}  // namespace zarn::inventory
