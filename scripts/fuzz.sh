#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) into build-fuzz and runs each one for SECONDS
# (default 60) on a copy of its seed corpus. Prints one line per target and
# exits non-zero when any target found something; the input that did it is
# kept under build-fuzz/findings/TARGET/ with the fuzzer's log.
#   scripts/fuzz.sh [SECONDS]
# FUZZ_TARGETS="csv hosts" limits the run to some targets.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
seconds=${1:-60}
targets=${FUZZ_TARGETS:-cli converters status_line csv hosts rules settings manifest fronts}
build=$top/build-fuzz
clang="clang++-16"
runtime=/usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.fuzzer-x86_64.a

case $seconds in
  '' | *[!0-9]*)
    echo "usage: $0 [SECONDS]" >&2
    exit 2
    ;;
esac

missing=()
command -v "$clang" >/dev/null || missing+=(clang-16)
[ -e "$runtime" ] || missing+=(libclang-rt-16-dev)
for tool in cmake ninja pkg-config; do
  command -v "$tool" >/dev/null || missing+=("$([ "$tool" = ninja ] && echo ninja-build || echo "$tool")")
done
for package in libfmt-dev libre2-dev libmariadb-dev; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi

mkdir -p "$build"
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$clang" >"$build/cmake.log" 2>&1 || {
  cat "$build/cmake.log" >&2
  exit 1
}
ninja -C "$build" >"$build/ninja.log" 2>&1 || {
  tail -n 60 "$build/ninja.log" >&2
  exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/zarn-fuzz.XXXXXXXXX")
trap 'rm -rf "$work"' EXIT
findings=$build/findings
failed=0
# Fuzzes one target for the whole time; its line goes to WORK/TARGET.result.
fuzz_one() {
  local target=$1
  local binary=$build/${target}_fuzz corpus=$work/$target artifacts=$work/$target-artifacts/
  cp -r "fuzz/corpus/$target" "$corpus"
  mkdir -p "$artifacts"
  local options=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1
    -artifact_prefix="$artifacts")
  if [ -e "fuzz/$target.dict" ]; then
    options+=(-dict="fuzz/$target.dict")
  fi
  local log=$work/$target.log start=$SECONDS status=0 runs seeds grown what
  UBSAN_OPTIONS=print_stacktrace=1 "$binary" "${options[@]}" "$corpus" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  seeds=$(find "fuzz/corpus/$target" -type f | wc -l)
  grown=$(find "$corpus" -type f | wc -l)
  if [ "$status" -eq 0 ]; then
    printf '%-12s ok       %s runs in %ds, corpus %d -> %d\n' \
      "$target" "${runs:-?}" $((SECONDS - start)) "$seeds" "$grown" >"$work/$target.result"
    return 0
  fi
  rm -rf "${findings:?}/$target"
  mkdir -p "$findings/$target"
  cp "$log" "$findings/$target/fuzz.log"
  cp "$artifacts"* "$findings/$target/" 2>/dev/null || true
  what=$(grep -m1 -E 'property violated|ERROR: (AddressSanitizer|libFuzzer)|runtime error' "$log" ||
    echo "exit status $status")
  printf '%-12s FINDING  %s; input and log in %s\n' "$target" "$what" "$findings/$target" \
    >"$work/$target.result"
  return 1
}

# Each target runs single-threaded for the whole time, so the targets run
# side by side, one a core (FUZZ_JOBS overrides): the same time per target
# costs the run a ninth of it on a machine with nine cores.
jobs=${FUZZ_JOBS:-$(nproc)}
start_all=$SECONDS
running=0
for target in $targets; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  fuzz_one "$target" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
for target in $targets; do
  cat "$work/$target.result" 2>/dev/null || printf '%-12s FINDING  no result\n' "$target"
done
printf 'fuzzing took %ds\n' $((SECONDS - start_all))
exit "$failed"
