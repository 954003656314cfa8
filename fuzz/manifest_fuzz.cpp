// The backup manifest and the archive headers around it: never a crash or
// an exception; a manifest the reader accepts is written back to the same
// manifest, and a header it accepts names a member within the archive's
// limits.
#include <string>

#include "common/backup/backup.h"
#include "common/util/ustar.h"
#include "fuzz/fuzz_util.h"

namespace {

using zarn::fuzz::Show;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(zarn::fuzz::AsText(data, size));

  auto manifest = zarn::backup::ParseManifest(text);
  if (manifest) {
    auto again = zarn::backup::ParseManifest(zarn::backup::ManifestJson(*manifest));
    CHECK(again && *again == *manifest, "manifest does not survive a round trip: {}", Show(text));
  } else {
    CHECK(manifest.error().message.find('\n') == std::string::npos, "error {} for {}",
          Show(manifest.error().message), Show(text));
  }

  if (text.size() >= zarn::ustar::kBlock) {
    auto entry = zarn::ustar::ParseHeader(std::string_view(text).substr(0, zarn::ustar::kBlock));
    if (entry && *entry) {
      CHECK((*entry)->name.size() <= 256, "name of {} bytes", (*entry)->name.size());
    }
  }
  return 0;
}
