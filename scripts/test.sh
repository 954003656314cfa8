#!/usr/bin/env bash
# Installs what the build and the tests need, builds the tool twice (plain,
# and with AddressSanitizer + UndefinedBehaviorSanitizer) and runs every test
# tier: unit tests, the binary end to end in private namespaces, and the tiers
# against a real LXD, MariaDB with Kamailio's schema, Kamailio and Apache.
# Run as root on Debian 12. The last thing printed is ctest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
log_dir=${ZARN_LOG_DIR:-$top/build/logs}
mkdir -p "$log_dir"

stage() { printf '== %s\n' "$*"; }
# Runs a step with its output in a log; prints how long it took.
timed() {
  local name=$1 log=$2
  shift 2
  local start=$SECONDS
  "$@" >"$log" 2>&1 || {
    tail -n 60 "$log" >&2
    echo "failed: $*" >&2
    exit 1
  }
  printf '   %s: %ds\n' "$name" $((SECONDS - start))
}

if [ "$(id -u)" != 0 ]; then
  echo "run as root: the tests use mount namespaces and start services" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
install_build_deps() {
  apt-get update -q >"$log_dir/apt-update.log" 2>&1
  apt-get install -y -q --no-install-recommends \
    g++ cmake ninja-build pkg-config libmariadb-dev libre2-dev libfmt-dev libssl-dev zlib1g-dev \
    libgtest-dev libgmock-dev nlohmann-json3-dev \
    python3 iproute2 util-linux procps ca-certificates openssh-client \
    dpkg-dev lintian man-db bash-completion zsh clang-16 libclang-rt-16-dev clang-tidy-16 \
    >"$log_dir/apt-build.log" 2>&1
}
stage "build dependencies"
timed "installed" "$log_dir/apt.log" install_build_deps

# Each real-service tier brings its own setup script (packages, daemons).
# The LXD daemon is stopped at the end only if this run started it: a demo
# host's keeps running. Incus's (tests/setup/incus.sh) keeps running too.
export ZARN_LXD_STARTED=$log_dir/lxd-started
rm -f "$ZARN_LXD_STARTED"
# The cluster and several-front tiers build their namespaced environments
# themselves on each run; here only their packages.
for setup in tests/setup/db.sh tests/setup/apache.sh tests/setup/lxd.sh tests/setup/incus.sh \
  "tests/setup/cluster.sh install" "tests/setup/ha.sh install"; do
  read -r -a setup_command <<<"$setup"
  if [ -x "${setup_command[0]}" ]; then
    stage "setup: $setup"
    setup_log=$log_dir/$(basename "${setup_command[0]}" .sh)-setup.log
    start=$SECONDS
    "${setup_command[@]}" >"$setup_log" 2>&1 || {
      echo "setup failed: $setup (log follows)" >&2
      tail -n 50 "$setup_log" >&2
      exit 1
    }
    printf '   ready: %ds\n' $((SECONDS - start))
  fi
done
cleanup() {
  if [ -x tests/setup/lxd-stop.sh ]; then
    tests/setup/lxd-stop.sh "$ZARN_LXD_STARTED" >"$log_dir/lxd-stop.log" 2>&1 || true
  fi
}
trap cleanup EXIT

# A missing real service is a failure in every stage, not a skip: only a
# tier left out on purpose (ctest -L/-LE) is not run.
export ZARN_REQUIRE_REAL=1

# Runs a command in a private mount namespace where the host's run directory
# is an empty, read-only file system: a test that opened the host's own
# state (a tenant lock, a run marker, the pending-reload note) fails there
# instead of meeting a real run on this host.
host_state_read_only() {
  mkdir -p /run/zarn-lxc
  unshare --mount --propagation private -- /bin/sh -c \
    'mount -t tmpfs -o ro,size=4k,mode=0755 zarn-host-state /run/zarn-lxc && exec "$@"' sh "$@"
}

jobs=$(nproc)
stage "sanitizer build (unit, database unit and end-to-end tiers)"
timed "configured" "$log_dir/cmake-asan.log" \
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZARN_SANITIZE=ON -DZARN_WERROR=ON
timed "built" "$log_dir/ninja-asan.log" ninja -C build-asan zarn-lxc unit_tests db_unit_tests e2e_tests
asan_start=$SECONDS
# The database unit tests (label dbunit) start a private MariaDB of their
# own in each case (tests/setup/db.sh installed it above).
(cd build-asan && host_state_read_only ctest -L '^(unit|dbunit|e2e)$' -j "$jobs" --output-on-failure \
  >"$log_dir/ctest-asan.log" 2>&1) || {
  tail -n 100 "$log_dir/ctest-asan.log" >&2
  echo "sanitizer tiers failed" >&2
  exit 1
}
grep -E 'tests passed|tests failed' "$log_dir/ctest-asan.log"
printf '   ran: %ds\n' $((SECONDS - asan_start))

stage "build"
timed "configured" "$log_dir/cmake.log" \
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARN_TESTS=ON -DZARN_WERROR=ON
timed "built" "$log_dir/ninja.log" ninja -C build

stage "all tiers"
# The real-service tiers share daemons and containers: each runs alone
# (RUN_SERIAL in tests/CMakeLists.txt), while the unit and end-to-end cases,
# clang-tidy and the fuzzers run side by side. The real tiers also share the
# host's LXD daemon and bridge with the tiers of any other checkout's test
# run on this machine (and with the benchmarks): one run's tiers at a time,
# the others wait here.
real_tier_lock=${ZARN_REAL_TIER_LOCK:-/tmp/zarn-real-tier.lock}
set +e
(cd build && flock "$real_tier_lock" ctest --output-on-failure -j "$jobs" "$@")
status=$?
trap - EXIT
cleanup
exit $status
