// The audit trail: one line in the system log for every run of a command
// that may change the host, saying the command, the tenants it acted on,
// what it changed and how it ended. The operations note their changes here
// as they make them; the command tree's run wrapper sends the line once
// the command has ended (cmd/zarn-lxc/audit.h). A line holds the command's
// path and tenant names, never an argument's raw value, a password or a
// file's content.
//
// The line goes to the syslog socket (kSyslogSocket) as one datagram, sent
// without waiting: a system log that is absent, full or refusing loses the
// line and never fails or slows the run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/util/result.h"

namespace zarn::audit {

// The facility and the tag of the lines (journalctl -t zarn-lxc).
inline constexpr int kFacility = 10 << 3;  // authpriv
inline constexpr std::string_view kTag = "zarn-lxc";

// Notes a change the run has made ("container t1 started"), and a tenant
// the run acts on (each one whose lock it takes). Kept for the run's line.
void NoteChange(std::string change);
void NoteTenant(std::string_view name);
// Passes `status` on, noting `change` when it succeeded.
Status NoteIfDone(Status status, std::string change);

// What a run's line says.
struct Record {
  std::string command;               // the command's path ("res cfg")
  std::vector<std::string> tenants;  // once each (the line sorts them)
  std::vector<std::string> changes;  // in the order made
  Status outcome;
};
// The notes so far, which are forgotten.
Record TakeNotes();

// The line's text (pure): command="res cfg" tenants=t1,t2
// changes="container t1 limits.memory set; ..." outcome=ok, or
// outcome=failed error="the error's first line". Quotes and backslashes in
// a value are escaped, control characters shown as escapes; a long list
// of changes is cut, saying how many are left out.
std::string FormatLine(const Record& record);

// Sends the line with the priority of its outcome (notice when it
// succeeded, warning when it failed); best effort, as said above.
void Send(const Record& record);

}  // namespace zarn::audit
