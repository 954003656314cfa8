#include "common/fronts/fronts.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zarn {
namespace {

// Keeps the jobs it is given; each fails as ssh does when it cannot connect.
class JobRecorder final : public System {
 public:
  ProcessResult Run(const std::string&, const std::vector<std::string>&, Capture) override {
    return {"", fail("not expected")};
  }
  std::vector<ProcessResult> RunAll(const std::vector<Job>& jobs) override {
    jobs_.insert(jobs_.end(), jobs.begin(), jobs.end());
    return std::vector<ProcessResult>(jobs.size(), {"", fail("exit status 255")});
  }
  void Sleep(std::chrono::milliseconds) override {}
  std::chrono::system_clock::time_point Now() override { return {}; }
  void Print(std::string_view) override {}
  std::vector<Job> jobs_;
};

// No ssh to a far front may wait without end: the connect, a link that dies
// under it and the whole run each have their limit.
TEST(RunOnFronts, EveryFarFrontHasATimeLimit) {
  JobRecorder recorder;
  ScopedSystem scoped(recorder);
  (void)RunOnFronts({"f2", "f3"}, "front-state", "{}", Capture::kCombined);
  (void)RunOnFronts({"f2"}, "sync", "x", Capture::kStderr, kFrontSyncTimeLimit);
  ASSERT_EQ(recorder.jobs_.size(), 3u);
  for (const Job& job : recorder.jobs_) {
    for (const char* option :
         {"BatchMode=yes", "ConnectTimeout=5", "ServerAliveInterval=5", "ServerAliveCountMax=3"}) {
      EXPECT_NE(std::find(job.args.begin(), job.args.end(), option), job.args.end()) << option;
    }
  }
  EXPECT_EQ(recorder.jobs_[0].time_limit, kFrontQueryTimeLimit);
  EXPECT_EQ(recorder.jobs_[1].time_limit, kFrontQueryTimeLimit);
  EXPECT_EQ(recorder.jobs_[2].time_limit, kFrontSyncTimeLimit);
  EXPECT_GT(kFrontQueryTimeLimit.count(), 0);
}

TEST(SyncRequest, ReadsBackWhatWasWrittenByteForByte) {
  const SyncRequest request{
      .fqdn = "pbx.example.net",
      .kamailio = true,
      .did_rules = true,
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

  // A run that changed no DID rule (a launch) asks for dispatcher and
  // domains only; a request of an earlier version's ("kamailio") reloads
  // the DID structures too.
  const SyncRequest tables{.fqdn = "pbx.example.net", .kamailio = true};
  EXPECT_EQ(FormatSyncRequest(tables), "zarn-lxc sync 1\nfqdn pbx.example.net\nkamailio tables\n");
  EXPECT_EQ(ParseSyncRequest(FormatSyncRequest(tables)), tables);

  auto nothing = ParseSyncRequest(FormatSyncRequest({.fqdn = ""}));
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, SyncRequest{});
}

TEST(SyncRequest, RefusesWhatItDoesNotKnow) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "its first line is not \"zarn-lxc sync 1\""},
      {"zarn-lxc sync 2\nfqdn a\n", "its first line is not \"zarn-lxc sync 1\""},
      {"zarn-lxc sync 1\n", "no fqdn line"},
      {"zarn-lxc sync 1\nfqdn a b\n", "the fqdn is not a host name"},
      {"zarn-lxc sync 1\nfqdn a\nreboot\n", "a line it does not know"},
      {"zarn-lxc sync 1\nfqdn a\nkamailio everything\n", "a line it does not know"},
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

// After an upgrade the running binary's link reads "... (deleted)": the far
// fronts are still asked to run the tool at its path.
TEST(SelfPathFromLink, IsThePathTheToolWasStartedFrom) {
  EXPECT_EQ(SelfPathFromLink("/usr/sbin/zarn-lxc"), "/usr/sbin/zarn-lxc");
  EXPECT_EQ(SelfPathFromLink("/usr/sbin/zarn-lxc (deleted)"), "/usr/sbin/zarn-lxc");
  EXPECT_EQ(SelfPathFromLink("/opt/zarn lxc/bin/zarn-lxc"), "/opt/zarn lxc/bin/zarn-lxc");
  EXPECT_EQ(SelfPathFromLink(""), "/usr/sbin/zarn-lxc");
}

TEST(FrontFailure, NamesTheFrontAndWhatWentWrong) {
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
      // The far side said something, then hung: the time-out is the news.
      {{"I: waiting for the turn of Kamailio's reload\n", fail("timed out after 360 s")},
       "front f2 did not answer: timed out after 360 s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FrontFailure("f2", c.result), c.line);
  }
}

}  // namespace
}  // namespace zarn
