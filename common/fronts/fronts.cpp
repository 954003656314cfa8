/*
 * Carries what a run changed on this front to the others, and applies such changes when another
 * front asks. On the asking side, FlushFronts takes the noted changes, turns them into a text
 * request with FormatSyncRequest and has RunOnFronts send it over ssh to the fronts OtherFronts
 * lists. For the receiving side, ParseSyncRequest reads that text back strictly and
 * ApplySyncRequest makes the changes, going on past a failed step. ReleaseTenantLock ties the
 * flush to the run's last tenant lock. Two function-local statics hold state for the whole
 * process: the tool's own path and the front failures kept for later reporting.
 */
#include "common/fronts/fronts.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>

#include <fmt/ranges.h>

#include "common/host/db.h"
#include "common/host/host.h"
#include "common/host/host_paths.h"
#include "common/host/rules.h"
#include "common/host/run_state.h"
#include "common/host/settings.h"
#include "common/kamailio/kamailio_reload.h"
#include "common/util/mysql.h"
#include "common/util/text.h"

namespace zarn {
namespace {

// Written by FormatSyncRequest and compared whole by ParseSyncRequest, so a request with any other
// first line is refused before anything in it is read.
constexpr std::string_view kSyncHeader = "zarn-lxc sync 1";
// A site file larger than this is no site the tool wrote.
constexpr size_t kLargestSite = 1 << 20;

// ssh's own failures (no connection, no key accepted) end it with 255.
constexpr std::string_view kSshFailed = "exit status 255";

// The failures kept for the run's end (KeepFrontFailures).
std::vector<std::string>& Failures() {
  // Built at first use and kept for the whole process; TakeFrontFailures empties it.
  static std::vector<std::string> failures;
  return failures;
}

std::string HostName() {
  char host[HOST_NAME_MAX + 1] = {};
  // After a failed call the buffer's content is not to be relied on, so it is made an empty name.
  if (::gethostname(host, sizeof host) != 0) {
    host[0] = '\0';
  }
  return host;
}

std::string& SelfPathValue() {
  static std::string path;
  return path;
}

// The path this program runs from: the same tool at the same path on every
// front.
std::string SelfPath() {
  // Covers a run that asks for the path before anything has called ResolveSelfPath. Once set, the
  // value is not read from the link again here.
  if (SelfPathValue().empty()) {
    ResolveSelfPath();
  }
  return SelfPathValue();
}

// A word for the far side's shell, which ssh hands the command line to.
std::string ShellQuoted(std::string_view word) {
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      // No escape works inside single quotes, so the quote is closed, an escaped one added and a
      // new one opened: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// The next line of `text` (without its newline), moving past it; nullopt
// at the end or when the line has no newline.
std::optional<std::string_view> NextLine(std::string_view& text) {
  // With "a\nb" the first call gives "a" and leaves "b"; the next gives nullopt and leaves "b"
  // where it is. That is how ParseSyncRequest notices a request cut off in the middle of a line.
  size_t end = text.find('\n');
  if (end == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end + 1);
  return line;
}

}  // namespace

std::string SelfPathFromLink(std::string_view link) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (link.empty()) {
    return "/usr/sbin/zarn-lxc";
  }
  if (link.ends_with(kDeleted)) {
    link.remove_suffix(kDeleted.size());
  }
  return std::string(link);
}

void ResolveSelfPath() {
  char path[PATH_MAX + 1] = {};
  const ssize_t n = ::readlink("/proc/self/exe", path, PATH_MAX);
  // readlink does not end the text with a zero byte, so its length comes from n. A failed read
  // gives the empty link, for which SelfPathFromLink has a fixed path.
  SelfPathValue() = SelfPathFromLink(n > 0 ? std::string_view(path, static_cast<size_t>(n)) : "");
}

std::string ThisFront(const std::vector<std::string>& fronts) {
  std::string host = HostName();
  if (std::find(fronts.begin(), fronts.end(), host) != fronts.end()) {
    return host;
  }
  // With "f1.example.net" this gives "f1"; a name without a dot stays whole, as find then returns
  // npos. The result need not be in the list, which OtherFronts checks for itself.
  return host.substr(0, host.find('.'));
}

Result<std::vector<std::string>> OtherFronts() {
  TRY_ASSIGN(const Settings settings, HostSettings());
  if (settings.fronts.empty()) {
    return std::vector<std::string>{};
  }
  const std::string self = ThisFront(settings.fronts);
  // Without this check a host missing from the list would take every listed front for another one,
  // possibly itself under a different name.
  if (std::find(settings.fronts.begin(), settings.fronts.end(), self) == settings.fronts.end()) {
    return failf("this host ({}) is not one of the fronts the settings list ({})", HostName(),
                 fmt::join(settings.fronts, " "));
  }
  std::vector<std::string> others;
  for (const auto& front : settings.fronts) {
    if (front != self) {
      others.push_back(front);
    }
  }
  return others;
}

std::string FormatSyncRequest(const SyncRequest& request) {
  std::string text = std::string(kSyncHeader) + "\n";
  text += "fqdn " + request.fqdn + "\n";
  if (request.kamailio) {
    // did_rules is carried only by the choice between these two lines, so it is lost when kamailio
    // is false.
    text += request.did_rules ? "kamailio\n" : "kamailio tables\n";
  }
  for (const SiteState& site : request.sites) {
    if (site.content) {
      // The content has newlines of its own, so its size in bytes goes ahead of it and the reader
      // need not search for its end.
      text += fmt::format("site {} {} {}\n", site.name, site.enabled ? "enabled" : "disabled",
                          site.content->size());
      text += *site.content + "\n";
    } else {
      text += "nosite " + site.name + "\n";
    }
  }
  if (request.apache) {
    text += "apache\n";
  }
  return text;
}

Result<SyncRequest> ParseSyncRequest(std::string_view text) {
  auto bad = [](std::string_view why) { return failf("not a sync request: {}", why); };
  auto header = NextLine(text);
  if (!header || *header != kSyncHeader) {
    return bad("its first line is not \"zarn-lxc sync 1\"");
  }
  SyncRequest request;
  auto fqdn = NextLine(text);
  if (!fqdn || !fqdn->starts_with("fqdn ")) {
    return bad("no fqdn line");
  }
  request.fqdn = fqdn->substr(5);
  // An empty name passes, since FormatSyncRequest writes "fqdn " with nothing after it for one.
  // ApplySyncRequest then compares it with this front's.
  if (!request.fqdn.empty() && !MemberNameVal(request.fqdn)) {
    return bad("the fqdn is not a host name");
  }
  while (!text.empty()) {
    auto line = NextLine(text);
    if (!line) {
      return bad("its last line has no end");
    }
    const auto words = Fields(*line);
    if (*line == "kamailio" || *line == "kamailio tables") {
      request.kamailio = true;
      request.did_rules = *line == "kamailio";
    } else if (*line == "apache") {
      request.apache = true;
    } else if (words.size() == 2 && words[0] == "nosite" && ContainerNameVal(words[1])) {
      request.sites.push_back({words[1], std::nullopt, false});
    } else if (words.size() == 4 && words[0] == "site" && ContainerNameVal(words[1]) &&
               (words[2] == "enabled" || words[2] == "disabled")) {
      size_t length = 0;
      auto [end, ec] = std::from_chars(words[3].data(), words[3].data() + words[3].size(), length);
      // The order of these tests matters. The whole word must be a number ("12x" stops at the x),
      // and the limit on length comes before length + 1 is computed, so that sum cannot wrap. For
      // "site t1 enabled 5", text must still hold at least 6 bytes, with text[5] the newline; the
      // size test keeps that index in range.
      if (ec != std::errc() || end != words[3].data() + words[3].size() || length > kLargestSite ||
          text.size() < length + 1 || text[length] != '\n') {
        return bad("a site's length does not match its content");
      }
      request.sites.push_back(
          {words[1], std::string(text.substr(0, length)), words[2] == "enabled"});
      // Skips the content and the newline after it, so the loop goes on at the start of a line and
      // never reads site content as request lines.
      text.remove_prefix(length + 1);
    } else {
      return bad("a line it does not know");
    }
  }
  return request;
}

Status ApplySyncRequest(const SyncRequest& request) {
  std::vector<std::string> failed;
  TRY_ASSIGN(const std::string fqdn, GetFQDN());
  // Checked before anything is changed. Site names and contents below are built from this front's
  // FQDN, and SiteAddress is given the same name to read the asking front's text.
  if (fqdn != request.fqdn) {
    return failf("this front's FQDN is {}, the asking front's {}: every front must have the same",
                 fqdn.empty() ? "empty" : fqdn, request.fqdn.empty() ? "empty" : request.fqdn);
  }
  if (request.kamailio) {
    auto db = OpenDB();
    // The DID structures only when the asking run changed DID rules: a
    // million of them take seconds to read again.
    Status reloaded =
        db ? kamailioReload(*db, request.did_rules ? DidRules::kChanged : DidRules::kUnchanged)
           : Status(std::unexpected(db.error()));
    if (!reloaded) {
      failed.push_back("kamailio reload failed: " + reloaded.error().message);
    }
  }
  for (const SiteState& asked : request.sites) {
    // The site is built here from what it means, as the site writer does:
    // a text of any other shape (edited by hand on the asking front) is not
    // copied to this one.
    SiteState site{asked.name, std::nullopt, asked.enabled};
    // A site without content skips this block and reaches PutSiteState with nullopt, which stands
    // for a site to be removed.
    if (asked.content) {
      auto address = SiteAddress(*asked.content, asked.name + "." + fqdn);
      if (!address) {
        failed.push_back(fmt::format("site {}: not of the shape the tool writes; left as it is",
                                     SiteDirectory::FileName(asked.name)));
        continue;
      }
      site.content = SiteContent(asked.name + "." + fqdn, *address);
    }
    if (auto put = PutSiteState(site); !put) {
      failed.push_back(
          fmt::format("site {}: {}", SiteDirectory::FileName(site.name), put.error().message));
    }
  }
  // Comes after the sites, so that Apache loads the files just written. It runs even when one of
  // them failed, for the sake of the others.
  if (request.apache) {
    if (auto reloaded = ReloadWebServer(); !reloaded) {
      failed.push_back("failed Apache reload");
    }
  }
  if (!failed.empty()) {
    return fail(fmt::format("{}", fmt::join(failed, "; ")));
  }
  return {};
}

std::vector<ProcessResult> RunOnFronts(const std::vector<std::string>& fronts,
                                       std::string_view word, const std::string& input,
                                       Capture capture, std::chrono::seconds time_limit) {
  // The path is quoted for the far shell but word is not, so it must be a plain command word such
  // as "sync".
  const std::string command = ShellQuoted(SelfPath()) + " " + std::string(word);
  std::vector<Job> jobs;
  for (const auto& front : fronts) {
    jobs.push_back({kSshPath,
                    {"-o", "BatchMode=yes", "-o", "ConnectTimeout=5", "-o", "ServerAliveInterval=5",
                     "-o", "ServerAliveCountMax=3", "-T", front, "--", command},
                    capture,
                    input,
                    time_limit});
  }
  return Sys().RunAll(jobs);
}

std::string FrontFailure(const std::string& front, const ProcessResult& result) {
  // Of what ssh or the far side wrote, the last line says what went wrong.
  const std::string said(LastLine(result.output));
  // Reads status.error(), so the result must be a failed one; FlushFronts calls this only for
  // those.
  if (IsTimedOut(result.status.error())) {
    return fmt::format("front {} did not answer: {}", front, result.status.error().message);
  }
  if (result.status.error().message == kSshFailed) {
    return fmt::format("front {} could not be reached: {}", front,
                       said.empty() ? "ssh failed" : said);
  }
  return fmt::format("front {}: {}", front, said.empty() ? result.status.error().message : said);
}

Status FlushFronts() {
  if (!FrontChangesPending()) {
    return {};
  }
  // Taking the changes leaves nothing noted, so they are not sent again by a later flush, whatever
  // becomes of this one.
  const FrontChanges changes = TakeFrontChanges();
  TRY_ASSIGN(const auto others, OtherFronts());
  if (others.empty()) {
    return {};
  }
  SyncRequest request{
      .kamailio = changes.kamailio, .did_rules = changes.did_rules, .apache = changes.apache};
  auto fqdn = GetFQDN();
  if (!fqdn) {
    return fail("the other fronts were not told: " + fqdn.error().message);
  }
  request.fqdn = *fqdn;
  for (const auto& name : changes.sites) {
    // Only names were noted, so each site is sent in the state it has now, once, however often the
    // run changed it.
    request.sites.push_back(ReadSiteState(name));
  }
  const auto results = RunOnFronts(others, "sync", FormatSyncRequest(request), Capture::kStderr,
                                   kFrontSyncTimeLimit);
  std::vector<std::string> failures;
  for (size_t i = 0; i < results.size(); ++i) {
    if (!results[i].status) {
      // results[i] belongs to others[i], as RunOnFronts queues one job per front in the order
      // given.
      failures.push_back(FrontFailure(others[i], results[i]) +
                         "; it catches up at its next check --fix");
    }
  }
  if (!failures.empty()) {
    return fail(fmt::format("{}", fmt::join(failures, "\n")));
  }
  return {};
}

Status WithFrontFailures(Status status, Status fronts) {
  if (fronts) {
    return status;
  }
  if (status) {
    return fronts;
  }
  Error error = std::move(status.error());
  // An empty message of the run's own is left out, so the text does not begin with a blank line.
  // With "the work failed" and exit status 3, the result is that line, then the fronts' lines,
  // with exit status 1.
  error.message = error.message.empty() ? fronts.error().message
                                        : error.message + "\n" + fronts.error().message;
  error.exit_status = 1;
  return std::unexpected(std::move(error));
}

void KeepFrontFailures(Status fronts) {
  if (!fronts) {
    Failures().push_back(std::move(fronts.error().message));
  }
}

Status TakeFrontFailures() {
  auto& failures = Failures();
  if (failures.empty()) {
    return {};
  }
  std::string message = fmt::format("{}", fmt::join(failures, "\n"));
  // Cleared once the message is built, so each failure is reported once and a second call returns
  // success.
  failures.clear();
  return fail(std::move(message));
}

Status ReleaseTenantLock(TenantLock&& lock) {
  // Released on return, once the other fronts have answered.
  const TenantLock released = std::move(lock);
  // A lock taken while the run still holds another, say t1 inside t2, ends here. The changes stay
  // noted until the outer lock is released.
  if (!released.LastOfRun()) {
    return {};
  }
  // Goes through the kept failures instead of being returned directly, so that failures from
  // earlier steps come out in the same message, ahead of these.
  KeepFrontFailures(FlushFronts());
  return TakeFrontFailures();
}

Status UnderTenantLock(const std::vector<std::string>& names, const std::function<Status()>& work) {
  TRY_ASSIGN(auto lock, TenantLock::Acquire(names));
  // Kept in a variable and not returned early on failure: work that failed may already have
  // changed something, and the other fronts must hear of it.
  Status status = work();
  return WithFrontFailures(std::move(status), ReleaseTenantLock(std::move(lock)));
}

}  // namespace zarn
