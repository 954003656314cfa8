// What a run changed of the services each front keeps for itself (what its
// Kamailio has loaded, its Apache sites and Apache's loaded configuration),
// noted by the operations that make the changes, so that the other fronts
// can be told to make them too (common/fronts.h). A run that makes another
// front's changes on this one notes nothing.
#pragma once

#include <set>
#include <string>

namespace zarn {

struct FrontChanges {
  bool kamailio = false;        // Kamailio read the tables again
  std::set<std::string> sites;  // tenants whose site changed
  bool apache = false;          // Apache reloaded its configuration
  bool empty() const { return !kamailio && sites.empty() && !apache; }
};

void NoteKamailioReload();
void NoteSiteChange(const std::string& name);
void NoteApacheReload();

// What was noted since the last time, leaving nothing noted.
FrontChanges TakeFrontChanges();
bool FrontChangesPending();

// Nothing is noted for the rest of the run.
void StopNotingFrontChanges();

}  // namespace zarn
