// What one front reads from another: the sync request on standard input and
// a front's state in its answer. Never a crash or an exception; a request
// that is accepted names only sites whose names pass the container-name rule
// (they become paths and a2ensite's argument), and reads back the same when
// written out again. Of a site's text the far side takes only an address
// that rebuilds the very same text: anything else is never written there.
#include <optional>
#include <string>

#include "common/apache.h"

#include "common/fronts/fronts.h"
#include "common/host/rules.h"
#include "common/tenant/inventory.h"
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
      if (!site.content) {
        continue;
      }
      const std::string domain = site.name + "." + request->fqdn;
      auto address = zarn::SiteAddress(*site.content, domain);
      CHECK(!address ||
                (zarn::IPv4Val(*address) && zarn::SiteContent(domain, *address) == *site.content),
            "site {} of {} rebuilt otherwise", Show(site.name), Show(text));
    }
    // What the far side would build for each site is a site of the shape
    // it reads back.
    for (const auto& site : request->sites) {
      const std::string domain = site.name + "." + request->fqdn;
      const std::string built = zarn::SiteContent(domain, "10.0.3.15");
      CHECK(zarn::SiteAddress(built, domain) == std::optional<std::string>("10.0.3.15"),
            "a built site of {} does not read back", Show(site.name));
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
