/*
 * Collects what a run does in one process-wide Record and turns a Record into a single syslog
 * datagram. NoteChange, NoteTenant and NoteIfDone fill the shared record during the run, and
 * TakeNotes hands it over and leaves an empty one. Nothing here sets the command or the outcome,
 * so the caller fills them in before Send, which formats the line through FormatLine.
 */
#include "common/host/audit.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "common/host/host_paths.h"
#include "common/util/fd.h"
#include "common/util/text.h"

namespace zarn::audit {
namespace {

// Well under what every system log takes in one datagram (journald and
// rsyslog: 8 KiB and more).
constexpr size_t kMostChangesText = 3000;
constexpr size_t kMostTenantsText = 1000;
constexpr int kNotice = 5;
constexpr int kWarning = 4;

Record& Notes() {
  static Record notes;
  return notes;
}

// "value" with quotes and backslashes escaped, control characters shown.
std::string Quoted(std::string_view value) {
  std::string text = "\"";
  // EscapeControl runs first because it doubles backslashes itself; a backslash put before a quote
  // any earlier would be doubled too.
  for (char c : EscapeControl(value)) {
    if (c == '"') {
      text += '\\';
    }
    text += c;
  }
  return text + "\"";
}

}  // namespace

void NoteChange(std::string change) {
  Notes().changes.push_back(std::move(change));
}

void NoteTenant(std::string_view name) {
  auto& tenants = Notes().tenants;
  if (std::find(tenants.begin(), tenants.end(), name) == tenants.end()) {
    tenants.emplace_back(name);
  }
}

// The status comes back unchanged, so a caller can wrap an operation in this and still return its
// error; a failed one leaves no note.
Status NoteIfDone(Status status, std::string change) {
  if (status) {
    NoteChange(std::move(change));
  }
  return status;
}

Record TakeNotes() {
  Record record = std::move(Notes());
  // A moved-from record has unspecified contents, so it is reset here to keep old notes out of the
  // next take.
  Notes() = {};
  return record;
}

std::string FormatLine(const Record& record) {
  std::vector<std::string> sorted = record.tenants;
  std::sort(sorted.begin(), sorted.end());
  std::string tenants;
  size_t named = 0;
  for (const auto& name : sorted) {
    // With 200 names of 11 characters, 83 fit: they take 995 with their commas, and one more name
    // would make 1006. The line then ends the list with ",+117".
    if (tenants.size() + name.size() > kMostTenantsText) {
      break;
    }
    tenants += (tenants.empty() ? "" : ",") + EscapeControl(name);
    ++named;
  }
  if (named < record.tenants.size()) {
    tenants += fmt::format(",+{}", record.tenants.size() - named);
  }
  std::string changes;
  size_t shown = 0;
  for (const auto& change : record.changes) {
    if (changes.size() + change.size() > kMostChangesText) {
      break;
    }
    changes += (changes.empty() ? "" : "; ") + change;
    ++shown;
  }
  if (shown < record.changes.size()) {
    changes += fmt::format("; and {} more", record.changes.size() - shown);
  }
  std::string line =
      fmt::format("command={} tenants={} changes={} outcome=", Quoted(record.command),
                  tenants.empty() ? "-" : tenants, changes.empty() ? "none" : Quoted(changes));
  if (record.outcome) {
    return line + "ok";
  }
  std::string_view why = TrimSpace(record.outcome.error().message);
  // Trimmed before the cut, so leading blank lines do not leave an empty first line; with no
  // newline, find gives npos and the whole text stays.
  why = TrimSpace(why.substr(0, why.find('\n')));
  if (why.empty()) {  // a run that reported its outcome itself (check's findings)
    return line + fmt::format("failed status={}", record.outcome.error().exit_status);
  }
  return line + "failed error=" + Quoted(why);
}

void Send(const Record& record) {
  // RFC 3164's form, as syslog(3) writes it to the local socket.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char stamp[32] = "";
  if (::localtime_r(&now, &local)) {
    (void)std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
  }
  // The facility is already shifted left by 3, which leaves the low bits for the severity: 80 | 5
  // gives <85> for a success, 80 | 4 gives <84> for a failure.
  const int priority = kFacility | (record.outcome ? kNotice : kWarning);
  const std::string datagram =
      fmt::format("<{}>{} {}[{}]: {}", priority, stamp, kTag, ::getpid(), FormatLine(record));

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string_view path = kSyslogSocket;
  // A path that fills sun_path is turned away as well, since copy writes no terminator and the
  // zeroed byte after the path has to end it.
  if (path.size() >= sizeof address.sun_path) {
    return;
  }
  path.copy(address.sun_path, path.size());
  const UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    return;
  }
  (void)::sendto(fd.get(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

}  // namespace zarn::audit
