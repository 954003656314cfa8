/*
 * Checks the text form of a sync request and the one-line message made from a failed run on a
 * front. A request goes through FormatSyncRequest and back through ParseSyncRequest and must come
 * out equal, while malformed texts must give an exact error. FrontFailure is fed hand-made
 * ProcessResults, so no ssh runs. The tests share no state and may run in any order.
 */
#include "common/fronts.h"

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(SyncRequest, ReadsBackWhatWasWrittenByteForByte) {
  // The sites differ in content and flag: text with true, text with false, no content at all
  // (nullopt), and empty content. The last two must still be distinct after the round trip.
  const SyncRequest request{
      .fqdn = "pbx.example.net",
      .kamailio = true,
      .sites = {{"web01",
                 "\n<VirtualHost *:80>\n\tServerName web01.pbx.example.net\n</VirtualHost>\n",
                 true},
                // A site an operator edited may hold anything, a line of the
                // request's own shape and no final newline included.
                {"web02", "site web09 enabled 3\nnosite x\napache", false},
                {"web03", std::nullopt, false},
                {"web04", "", true}},
      .apache = true};
  const std::string text = FormatSyncRequest(request);
  EXPECT_TRUE(
      text.starts_with("zarn-lxc sync 1\nfqdn pbx.example.net\nkamailio\nsite web01 enabled "));
  auto parsed = ParseSyncRequest(text);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(*parsed, request);

  // An empty fqdn must survive the round trip, though a text with no fqdn line is refused below.
  // The line is therefore written even when its value is empty.
  auto nothing = ParseSyncRequest(FormatSyncRequest({.fqdn = ""}));
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, SyncRequest{});
}

TEST(SyncRequest, RefusesWhatItDoesNotKnow) {
  // The length cases turn on the byte after the content. With "enabled 5" only "ab" and its
  // newline are left, 3 bytes; with "enabled 2" the byte after "ab" is "c" and not a newline.
  const std::pair<const char*, const char*> cases[] = {
      {"", "its first line is not \"zarn-lxc sync 1\""},
      {"zarn-lxc sync 2\nfqdn a\n", "its first line is not \"zarn-lxc sync 1\""},
      {"zarn-lxc sync 1\n", "no fqdn line"},
      {"zarn-lxc sync 1\nfqdn a b\n", "the fqdn is not a host name"},
      {"zarn-lxc sync 1\nfqdn a\nreboot\n", "a line it does not know"},
      {"zarn-lxc sync 1\nfqdn a\nkamailio", "its last line has no end"},
      // Names go into paths and to a2ensite: the container-name rule.
      {"zarn-lxc sync 1\nfqdn a\nnosite ../../etc/passwd\n", "a line it does not know"},
      {"zarn-lxc sync 1\nfqdn a\nsite web01 on 2\nab\n", "a line it does not know"},
      {"zarn-lxc sync 1\nfqdn a\nsite web01 enabled 5\nab\n",
       "a site's length does not match its content"},
      {"zarn-lxc sync 1\nfqdn a\nsite web01 enabled 2\nabc\n",
       "a site's length does not match its content"},
      {"zarn-lxc sync 1\nfqdn a\nsite web01 enabled 99999999999\nab\n",
       "a site's length does not match its content"},
      {"zarn-lxc sync 1\nfqdn a\nsite web01 enabled -1\nab\n",
       "a site's length does not match its content"},
  };
  for (const auto& [text, why] : cases) {
    auto parsed = ParseSyncRequest(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message, std::string("not a sync request: ") + why) << text;
  }
}

TEST(FrontFailure, NamesTheFrontAndWhatWentWrong) {
  // The message takes the last line of the output, without its line end, and falls back to the
  // status when there is no output. Exit status 255 changes the wording to "could not be reached".
  const struct {
    ProcessResult result;
    const char* line;
  } cases[] = {
      {{"ssh: connect to host 100.64.90.22 port 22: No route to host\r\n", fail("exit status 255")},
       "front f2 could not be reached: ssh: connect to host 100.64.90.22 port 22: No route to "
       "host"},
      {{"Warning: Permanently added 'f2'.\nkamailio reload failed: error: 500 - Reload Failed\n",
        fail("exit status 1")},
       "front f2: kamailio reload failed: error: 500 - Reload Failed"},
      {{"", fail("signal: killed")}, "front f2: signal: killed"},
      {{"", fail("exit status 255")}, "front f2 could not be reached: ssh failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FrontFailure("f2", c.result), c.line);
  }
}

}  // namespace
}  // namespace zarn
