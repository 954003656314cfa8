// What this run is doing, as far as others need to know it: whether it is
// at work on tenants or waiting for a Kamailio reload round (for the runs
// of this host), and what it changed of the services each front keeps for
// itself (for the other fronts). Below the tenant lock, which marks a run
// at work, and the Kamailio reload, which marks it waiting and notes the
// reload.
#pragma once

#include <set>
#include <string>

namespace zarn {

// What a run changed of the services each front keeps for itself (what its
// Kamailio has loaded, its Apache sites and Apache's loaded configuration),
// noted by the operations that make the changes, so that the other fronts
// can be told to make them too (common/fronts/fronts.h). A run that makes another
// front's changes on this one notes nothing.
struct FrontChanges {
  bool kamailio = false;        // Kamailio read the tables again
  bool did_rules = false;       // ... and the DID structures too (the DID rules changed)
  std::set<std::string> sites;  // tenants whose site changed
  bool apache = false;          // Apache reloaded its configuration
  bool empty() const { return !kamailio && sites.empty() && !apache; }
};

// `did_rules`: the run changed DID rules, so that the DID structures are
// read again too (a run that changed none leaves them alone everywhere).
void NoteKamailioReload(bool did_rules = true);
void NoteSiteChange(const std::string& name);
void NoteApacheReload();

// What was noted since the last time, leaving nothing noted.
FrontChanges TakeFrontChanges();
bool FrontChangesPending();

// Nothing is noted for the rest of the run.
void StopNotingFrontChanges();

// A run that holds a tenant lock is at work until it says that it waits
// for a Kamailio reload round (its rows are committed) or ends; others can
// ask whether any run is. So a round that is about to begin can wait a
// moment for the runs of the same burst instead of leaving them a whole
// reload interval for the next one. Each run marks itself with a file
// named by its process id under RunMarkerDirectory(), locked for as long as
// it lives; the kernel's release of a killed run's lock makes its file
// stale, and askers remove stale files. A run whose marker cannot be made
// is simply not waited for.

// Marks this run as at work (the tenant lock does, once the run holds a
// tenant); again at no cost.
void MarkAtWork();

// Marks this run (once it holds a tenant lock) as waiting for a round.
void MarkWaitingForReload();

// Whether another run holds tenant locks and is not waiting for a round.
// False when that cannot be told.
bool OtherRunsAtWork();

// Whether another run holds tenant locks, at work or waiting for a round.
// False when that cannot be told.
bool OtherRunsAlive();

}  // namespace zarn
