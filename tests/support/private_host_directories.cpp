// Linked into every test program: the tool's run directory and settings file
// lie in a private directory of this process, made before main and removed
// at its end, so that no test takes a lock, leaves a marker or reads
// settings where a real run on the host (or another test program of the
// same ctest run) would see it.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/host/host_paths.h"

namespace {

namespace fs = std::filesystem;

std::string& Root() {
  static std::string root;
  return root;
}

pid_t& Owner() {
  static pid_t owner = 0;
  return owner;
}

void RemoveRoot() {
  // Only the process that made it: a forked child may exit through here too.
  if (!Root().empty() && ::getpid() == Owner()) {
    std::error_code ignored;
    fs::remove_all(Root(), ignored);
  }
}

const bool kMoved = [] {
  std::string templ = fs::temp_directory_path().string() + "/zarn-test-host-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    ::abort();
  }
  Root() = templ;
  Owner() = ::getpid();
  zarn::UseHostDirectoriesForTesting(templ);
  if (::atexit(RemoveRoot) != 0) {
    ::abort();
  }
  return true;
}();

}  // namespace
