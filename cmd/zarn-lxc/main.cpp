// zarn-lxc: tenant containers of a multi-tenant PBX host and their entries in
// the host's shared services.
#include <iostream>

#include "cmd/zarn-lxc/root.h"
#include "common/fronts/fronts.h"
#include "common/host/system.h"

int main(int argc, char** argv) {
  zarn::HoldStandardDescriptors();
  zarn::ResolveSelfPath();
  auto root = zarn::BuildTree();
  zarn::cli::Args words(argv + 1, argv + argc);
  int status = zarn::cli::Execute(*root, words, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
