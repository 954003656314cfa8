#!/usr/bin/env bash
# zarn-lxc on a two-member LXD cluster against the bare client, in the same
# run: the namespaced cluster and its front of scripts/demo-cluster.sh --up
# (MariaDB, Kamailio and Apache on the front, the tool with its settings
# file there). Measured, ZARN_BENCH_RUNS pairs each, the two commands taking
# turns (A B A B ...), so that a drift of the machine's speed hits both:
#
#   zarn-lxc move T <other member>   of a stopped tenant (launched by the
#                                    tool, --hd 2GiB, then stopped)
#   lxc move B --target <other>      of a stopped container of the same kind
#                                    (same image, root disk of 2GiB on the
#                                    cluster's pool), never a tenant
#   zarn-lxc list --format json      against  lxc list --format json
#
# and prints each side's runs and median and the median of the pairwise
# ratios. Everything is taken down at the end.
#
#   sudo bench/cluster_bench.sh [path/to/zarn-lxc]   (default: build/zarn-lxc)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${1:-$top/build/zarn-lxc}")
runs=${ZARN_BENCH_RUNS:-7}
dir=/var/tmp/zarn-cluster-bench
tenant=zarnb-t1
bare=zarnb-b1

[ "$(id -u)" = 0 ] || { echo "run as root (namespaces, private services)" >&2; exit 1; }
[ -x "$bin" ] || { echo "no binary at $bin (build it first)" >&2; exit 1; }
# One real-service run at a time on the machine: the figures stay comparable.
if [ -z "${ZARN_BENCH_LOCKED:-}" ]; then
  ZARN_BENCH_LOCKED=1 exec flock /tmp/zarn-real-tier.lock "$0" "$@"
fi

cleanup() { ZARN_CLUSTER_DEMO_DIR=$dir "$top/scripts/demo-cluster.sh" --down >/dev/null 2>&1 || true; }
trap cleanup EXIT
trap 'exit 130' INT TERM
cleanup

echo "== cluster and front in $dir"
ZARN_CLUSTER_DEMO_DIR=$dir ZARN_CLUSTER_DEMO_TOOL=$bin "$top/scripts/demo-cluster.sh" --up \
  >"$dir.log" 2>&1 || { tail -n 30 "$dir.log" >&2; exit 1; }
# shellcheck disable=SC1091
. "$dir/env"
front() { LXD_DIR=$LXD_DIR_M1 nsenter -t "$FRONT_PID" -n -m "$@" </dev/null; }
tool() { front "$bin" "$@"; }

echo "== the tenant $tenant (by the tool) and the bare container $bare, both stopped, on m1"
tool launch zarn-test "$tenant" --target m1 --hd 2GiB >/dev/null
tool stop "$tenant" >/dev/null
front lxc init zarn-test "$bare" --target m1 >/dev/null
front lxc config device add "$bare" root disk path=/ pool=data size=2GiB >/dev/null
tool check "$tenant" >/dev/null || { echo "the tenant is not clean before the runs" >&2; exit 1; }

now() { date +%s%N; }
# Milliseconds of one command, which must succeed.
timed() {
  local start end
  start=$(now)
  "$@" >/dev/null 2>"$dir/last.err" || { cat "$dir/last.err" >&2; exit 1; }
  end=$(now)
  echo $(((end - start) / 1000000))
}
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
report() { # title, A label, B label, A times, B times
  local ratios=() i a b
  read -r -a a <<<"$4"
  read -r -a b <<<"$5"
  for i in "${!a[@]}"; do ratios+=("$(awk -v x="${a[$i]}" -v y="${b[$i]}" 'BEGIN {printf "%.3f", x / y}')"); done
  printf '%s\n' "$1"
  printf '  %-34s median %6s ms  runs: %s\n' "$2" "$(printf '%s\n' "${a[@]}" | median)" "${a[*]}"
  printf '  %-34s median %6s ms  runs: %s\n' "$3" "$(printf '%s\n' "${b[@]}" | median)" "${b[*]}"
  printf '  ratio A/B pair by pair: median %s  (%s)\n' \
    "$(printf '%s\n' "${ratios[@]}" | median)" "${ratios[*]}"
}

echo "== move of a stopped tenant, $runs pairs"
a=()
b=()
at=m1
for _ in $(seq "$runs"); do
  to=$([ "$at" = m1 ] && echo m2 || echo m1)
  a+=("$(timed tool move "$tenant" "$to")")
  b+=("$(timed front lxc move "$bare" --target "$to")")
  at=$to
done
report "stopped move between members" "A  zarn-lxc move $tenant <member>" \
  "B  lxc move $bare --target <member>" "${a[*]}" "${b[*]}"

echo "== list at 2 members, $runs pairs"
a=()
b=()
for _ in $(seq "$runs"); do
  a+=("$(timed tool list --format json)")
  b+=("$(timed front lxc list --format json)")
done
report "list ($(front lxc list -c n --format csv | wc -l) containers)" \
  "A  zarn-lxc list --format json" "B  lxc list --format json" "${a[*]}" "${b[*]}"
rm -f "$dir.log"
