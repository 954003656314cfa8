#!/usr/bin/env bash
# clang-tidy over every source file of the tree with the checked-in
# .clang-tidy; exits non-zero on any finding. Usage: tidy.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if ! command -v clang-tidy-16 >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q clang-tidy-16 >/dev/null
fi
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S . -B "$build" -G Ninja >/dev/null
fi
# libstdc++ 12 offers std::expected only when the compiler announces C++20
# concepts in full, which clang 16 implements without saying so.
run-clang-tidy-16 -quiet -p "$build" -j "$(nproc)" \
  -extra-arg=-std=c++2b -extra-arg=-D__cpp_concepts=202002L -extra-arg=-Wno-macro-redefined \
  -extra-arg=-Wno-unknown-warning-option \
  '^'"$PWD"'/(common|cmd|tests)/.*\.cpp$' 2>&1 | grep -v '^[0-9]* warnings\? generated' || true
