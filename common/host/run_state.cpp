#include "common/host/front_changes.h"

namespace zarn {
namespace {

struct Noted {
  bool on = true;
  FrontChanges changes;
};
Noted& Changes() {
  static Noted noted;
  return noted;
}

}  // namespace

void NoteKamailioReload(bool did_rules) {
  if (Changes().on) {
    Changes().changes.kamailio = true;
    Changes().changes.did_rules = Changes().changes.did_rules || did_rules;
  }
}

void NoteSiteChange(const std::string& name) {
  if (Changes().on) {
    Changes().changes.sites.insert(name);
  }
}

void NoteApacheReload() {
  if (Changes().on) {
    Changes().changes.apache = true;
  }
}

FrontChanges TakeFrontChanges() {
  FrontChanges taken = std::move(Changes().changes);
  Changes().changes = {};
  return taken;
}

bool FrontChangesPending() {
  return !Changes().changes.empty();
}

void StopNotingFrontChanges() {
  Changes().on = false;
  Changes().changes = {};
}

}  // namespace zarn
