#!/usr/bin/env bash
# Several fronts on one machine (tests/setup/ha.sh: Galera n1-n3, fronts f1
# and f2 behind keepalived's floating address, the two-member LXD cluster),
# measured in one run:
#   1. launch on f1 telling f2 (fronts = f1 f2) against launch on f1 as the
#      only front (the same settings without "fronts"), ZARN_BENCH_RUNS (3)
#      of each, alternating, with Kamailio's reload interval waited out
#      before each so that neither waits for the other's reloads;
#   2. the outage a carrier sees (OPTIONS to the floating address every 20
#      ms): keepalived stopped cleanly on f1, then f1's link down;
#   3. ZARN_BENCH_REGISTRATIONS (20) registrations at once (kamcfg gen),
#      half on each front, all writing through n1 (the first node), then the
#      same with f2 writing through n2 (its settings list n2 first): every
#      one must succeed with a did of its own; the retries are counted.
#   sudo bench/fronts_bench.sh [path/to/zarn-lxc]   (default: build/zarn-lxc)
# Needs what tests/setup/ha.sh install brings and the test image of
# tests/setup/lxd.sh. Everything runs in the setup's namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
tool=$(realpath "${1:-build/zarn-lxc}")
runs=${ZARN_BENCH_RUNS:-3}
registrations=${ZARN_BENCH_REGISTRATIONS:-20}
dir=$(mktemp -d /var/tmp/zarn-fronts-bench.XXXXXX)
ha=tests/setup/ha.sh
trap 'bash $ha down "$dir" >/dev/null 2>&1 || true' EXIT
on() { bash $ha run "$dir" "$@"; }
now() { date +%s.%N; }
ms() { echo "($2 - $1) * 1000 / 1" | bc; }

echo "== setting up (ha.sh up)"
s=$(now)
bash $ha up "$dir" >"$dir.up.log" 2>&1 || { tail -20 "$dir.up.log"; exit 1; }
echo "   up in $(ms "$s" "$(now)") ms"
# shellcheck disable=SC1091
. "$dir/env"

settings_of() { on "$1" cat /etc/zarn-lxc/zarn-lxc.conf; }
f1_settings=$(settings_of f1)
f1_alone=$(printf '%s\n' "$f1_settings" | grep -v '^fronts')
put_settings() { # front text
  printf '%s\n' "$2" | on "$1" sh -c 'cat > /etc/zarn-lxc/zarn-lxc.conf'
}

echo "== 1. launch with two fronts against launch on one front"
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
: >"$dir/two" && : >"$dir/one"
for i in $(seq "$runs"); do
  for mode in two one; do
    if [ $mode = two ]; then put_settings f1 "$f1_settings"; else put_settings f1 "$f1_alone"; fi
    sleep 6 # both fronts' reload interval (5 s) is over
    s=$(now)
    on f1 "$tool" launch zarn-test "bench-$mode$i" --hd 2GiB >"$dir/launch-$mode$i.log" 2>&1 ||
      { cat "$dir/launch-$mode$i.log"; exit 1; }
    ms "$s" "$(now)" >>"$dir/$mode"
  done
done
put_settings f1 "$f1_settings"
two=$(median <"$dir/two")
one=$(median <"$dir/one")
echo "   two fronts: $(tr '\n' ' ' <"$dir/two")ms (median $two)"
echo "   one front:  $(tr '\n' ' ' <"$dir/one")ms (median $one)"
echo "   ratio $(echo "scale=2; $two / $one" | bc) (target at most 1.3)"
# The single-front launches left f2 behind; bring it in step for what follows.
on f2 "$tool" check --fix >/dev/null 2>&1 || true

echo "== 2. the outage a carrier sees"
outage() { # verb
  on carrier tests/setup/sip-watch "$FLOATING_ADDRESS" "sip:watch@$FLOATING_ADDRESS" --every 20 --for 20 \
    --settle 50 >"$dir/watch.log" 2>&1 &
  local watch=$!
  sleep 2
  bash $ha "$1" "$dir" f1 >/dev/null
  wait $watch || true
  grep summary "$dir/watch.log" | sed 's/^/   /'
  bash $ha front-start "$dir" f1 >/dev/null
}
echo "   keepalived stopped cleanly on f1:"
outage front-stop
echo "   f1's link down:"
outage front-kill-link

echo "== 3. $registrations registrations at once, half on each front"
register_all() { # label
  local i pids=() s
  s=$(now)
  for i in $(seq "$registrations"); do
    local front=f$((i % 2 + 1))
    on "$front" "$tool" kamcfg gen "reg$i" "100.64.91.$i" >"$dir/reg$i.log" 2>&1 &
    pids+=($!)
  done
  local failed=0 pid
  for pid in "${pids[@]}"; do wait "$pid" || failed=$((failed + 1)); done
  local took
  took=$(ms "$s" "$(now)")
  local retries
  retries=$(cat "$dir"/reg*.log | grep -c 'trying again' || true)
  local dids distinct
  dids=$(on n1 mariadb --socket="$N1_SOCKET" -N kamailio \
    -e "SELECT did FROM domain WHERE domain LIKE 'reg%' AND domain NOT LIKE '%.%'" | sort)
  distinct=$(printf '%s\n' "$dids" | sort -u | grep -c . || true)
  echo "   $1: $failed of $registrations failed; $distinct distinct dids; $retries retries;" \
    "all done in $took ms"
  pids=()
  for i in $(seq "$registrations"); do
    on f$((i % 2 + 1)) "$tool" kamcfg del "reg$i" >/dev/null 2>&1 &
    pids+=($!)
  done
  wait "${pids[@]}" || true
}
register_all "through n1"
f2_settings=$(settings_of f2)
put_settings f2 "$(printf '%s\n' "$f2_settings" |
  sed "s/^database_nodes = .*/database_nodes = $N2_ADDRESS $N1_ADDRESS $N3_ADDRESS/")"
register_all "f1 through n1, f2 through n2"
put_settings f2 "$f2_settings"
