// What a run changed of the services each front keeps for itself (what its
// Kamailio has loaded, its Apache sites and Apache's loaded configuration),
// noted by the operations that make the changes, so that the other fronts
// can be told to make them too (common/fronts/fronts.h). A run that makes another
// front's changes on this one notes nothing.
#pragma once

#include <set>
#include <string>

namespace zarn {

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

}  // namespace zarn
