#!/usr/bin/env bash
# clang-tidy over every source file of the tree with the checked-in
# .clang-tidy; exits non-zero on any finding. Usage: tidy.sh [BUILD_DIR]
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if ! command -v clang-tidy-16 >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q clang-tidy-16 >/dev/null
fi
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S . -B "$build" -G Ninja >/dev/null
fi
# The folders' ranks first: an include that points up fails the stage too.
bash scripts/layers.sh
layers=$?
# clang 16 knows C++23 as c++2b; scripts/clang-expected.h makes libstdc++ 12
# offer std::expected to it.
run-clang-tidy-16 -quiet -p "$build" -j "$(nproc)" \
  -extra-arg=-std=c++2b -extra-arg=-include"$PWD/scripts/clang-expected.h" \
  '^'"$PWD"'/(common|cmd|tests)/.*\.cpp$' >"$build/tidy.log" 2>&1
status=$?
[ $layers = 0 ] || status=1
grep -v -e '^[0-9]* warnings\? generated' -e '^Suppressed [0-9]* warnings' \
  -e '^Use -header-filter' -e '^clang-tidy-16 ' "$build/tidy.log" || true
echo "clang-tidy: $([ $status = 0 ] && echo clean || echo findings)"
exit $status
