// What one front reads from another: the sync request on standard input and
// a front's state in its answer. Never a crash or an exception; a request
// that is accepted names only sites whose names pass the container-name rule
// (they become paths and a2ensite's argument), and reads back the same when
// written out again.
#include <string>

#include "common/fronts.h"
#include "common/inventory.h"
#include "common/rules.h"
#include "fuzz/fuzz_util.h"

namespace {

using zarn::fuzz::Show;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(zarn::fuzz::AsText(data, size));

  auto request = zarn::ParseSyncRequest(text);
  if (request) {
    for (const auto& site : request->sites) {
      CHECK(zarn::ContainerNameVal(site.name), "site {} from {}", Show(site.name), Show(text));
    }
    auto again = zarn::ParseSyncRequest(zarn::FormatSyncRequest(*request));
    CHECK(again && *again == *request, "request from {} does not read back", Show(text));
  }
  (void)zarn::inventory::ParseFrontState(text);
  auto state_request = zarn::inventory::ParseFrontStateRequest(text);
  if (state_request) {
    for (const auto& [did, number] : state_request->samples) {
      CHECK(!number.empty(), "an empty sample from {}", Show(text));
    }
  }
  return 0;
}
