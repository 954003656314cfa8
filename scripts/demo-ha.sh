#!/usr/bin/env bash
# A tenant of the service with several fronts, end to end, on one machine:
# builds tests/setup/ha.sh's environment in namespaces of its own (a Galera
# cluster n1-n3 with the routing database, fronts f1 and f2 with Kamailio,
# Apache, sshd and keepalived's floating address, a carrier, and the
# two-member LXD cluster m1/m2), launches a tenant from f1 with
# `zarn-lxc launch ... --target m2`, shows both fronts serving it, and SIP
# for its domain answered through the floating address before f1 fails,
# while it fails (a probe every 20 ms from the carrier, and the outage it
# saw) and after, through f2; launches two more tenants from f2 while f1 is
# out (the second with f1 unreachable: the run names it), and brings f1 back
# in step with its check --fix. It leaves everything up.
#
# Nothing listens in the host's network namespace; the host's own LXD, its
# containers and its services are not touched.
#
#   scripts/demo-ha.sh          build it, walk the tenant, leave it up
#   scripts/demo-ha.sh --down   take it all down again
#
#   ZARN_HA_DEMO_DIR    where it lives (default /var/tmp/zarn-ha-demo)
#   ZARN_HA_DEMO_TOOL   the binary (default build/zarn-lxc, else built in build-demo/)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
dir=${ZARN_HA_DEMO_DIR:-/var/tmp/zarn-ha-demo}
ha=$top/tests/setup/ha.sh
tenant=zarnha-t1
image=zarn-test
sip_send=$top/tests/setup/image/sip-send
sip_watch=$top/tests/setup/sip-watch
# shellcheck source=tests/setup/lib/services.sh
. "$top/tests/setup/lib/services.sh"

if [ "$(id -u)" != 0 ]; then
  echo "run as root: the demo makes namespaces and starts services" >&2
  exit 1
fi

stage() { printf '\n== %s (%ds)\n' "$*" "$SECONDS"; }
note() { printf '   %s\n' "$*"; }
die() {
  printf '\nERROR: %s\n' "$*" >&2
  exit 1
}

if [ "${1:-}" = --down ]; then
  "$ha" down "$dir"
  echo "taken down: $dir"
  exit 0
fi
[ $# -eq 0 ] || die "usage: scripts/demo-ha.sh [--down]"
[ ! -e "$dir/env" ] || die "$dir is up already (scripts/demo-ha.sh --down first)"

"$ha" install >/dev/null
[ -f /var/cache/zarn-lxc-test/image-3-rootfs.tar.zst ] ||
  die "the tenant image is not built yet: run scripts/demo.sh (or tests/setup/lxd.sh) once first"

# --------------------------------------------------------------------------
stage "Build zarn-lxc"
demo_tool "$top" "${ZARN_HA_DEMO_TOOL:-$top/build/zarn-lxc}"
note "$tool"

# --------------------------------------------------------------------------
stage "The service: Galera n1-n3, fronts f1 f2, carrier, LXD members m1 m2 (tests/setup/ha.sh up)"
"$ha" up "$dir" | sed 's/^/   /'
# shellcheck disable=SC1091
. "$dir/env"
on() { "$ha" run "$dir" "$@" </dev/null; }
for node in n1 n2 n3; do
  address_of=${node^^}_ADDRESS
  note "$node ${!address_of}: $(on "$node" mariadb --defaults-file="$dir/$node/my.cnf" -N -e \
    "SHOW STATUS WHERE Variable_name IN ('wsrep_local_state_comment', 'wsrep_cluster_size')" |
    awk '{printf "%s %s  ", $1, $2}')"
done
note "f1 $F1_ADDRESS, f2 $F2_ADDRESS; the floating address $FLOATING_ADDRESS is on: $("$ha" master "$dir")"
note "the carrier $CARRIER_ADDRESS; members m1 $M1_ADDRESS, m2 $M2_ADDRESS"

# --------------------------------------------------------------------------
# The tool on a front, as an operator there runs it: each front's settings
# file names both fronts, the three database nodes and the floating address.
tool_on() { # front args...
  local front=$1
  shift
  note "$front\$ zarn-lxc $*"
  on "$front" "$tool" "$@" 2>&1 | sed 's/^/     /'
  return "${PIPESTATUS[0]}"
}
second=zarnha-t2
third=zarnha-t3

arrived() { # call-id: the request line and the top Via as the tenant's PBX got them
  on f1 lxc exec "$tenant" -- cat /run/sip-sink.log 2>/dev/null | tr -d '\r' |
    awk -v id="Call-ID: $1" 'BEGIN { RS = "\n--\n" }
      index($0, id) { split($0, line, "\n"); print line[1]; print line[2]; exit }'
}
sip_through_floating() { # tag
  local id=demo-ha-$1-$$ reply
  reply=$(on carrier perl "$sip_send" "$FLOATING_ADDRESS" OPTIONS "sip:$tenant.$FQDN" "$id" 2>&1) ||
    true
  note "carrier -> $FLOATING_ADDRESS: OPTIONS sip:$tenant.$FQDN -> $reply"
  arrived "$id" | sed "s/^/       arrived in $tenant: /"
}

# --------------------------------------------------------------------------
stage "Launch $tenant on m2, from f1"
tool_on f1 launch "$image" "$tenant" --target m2 --hd 2GiB || die "launch failed"
note "LXD: $(on f1 lxc list -c nsL4 --format csv "^$tenant\$")"
for _ in $(seq 150); do
  on f1 lxc exec "$tenant" -- systemctl is-active --quiet sip-sink 2>/dev/null && break
  sleep 0.1
done

# --------------------------------------------------------------------------
stage "The second front, f2, serves it too"
for front in f1 f2; do
  note "$front's Kamailio: $(on "$front" kamcmd dispatcher.list | awk '$1 == "URI:" {print $2}' |
    tr '\n' ' ')"
  note "$front's Apache: $(on "$front" ls /etc/apache2/sites-enabled | grep container- | tr '\n' ' ')"
done
tool_on f2 check || die "check on f2 has findings"

# --------------------------------------------------------------------------
stage "SIP for $tenant.$FQDN through the floating address, f1 holding it"
sip_through_floating before

stage "f1 fails: its keepalived stops; the carrier probes every 20 ms"
on carrier perl "$sip_watch" "$FLOATING_ADDRESS" "sip:$tenant.$FQDN" --every 20 --settle 25 \
  --for 30 >"$dir/demo-watch.log" 2>&1 &
watcher=$!
sleep 1
"$ha" front-stop "$dir" f1
note "f1's keepalived stopped"
wait "$watcher" || true
sed 's/^/     /' "$dir/demo-watch.log"
gap=$(sed -n 's/.*longest_gap_ms=\([0-9]*\).*/\1/p' "$dir/demo-watch.log")
note "outage the carrier saw: ${gap:-?} ms; the floating address is on: $("$ha" master "$dir")"
sip_through_floating after

stage "A tenant launched on f2 while f1's keepalived is stopped (f1 itself still answers ssh)"
tool_on f2 launch "$image" "$second" --target m1 --hd 2GiB || die "launch on f2 failed"

stage "f1's link goes down: a launch on f2 still routes the tenant, and fails naming f1"
"$ha" front-kill-link "$dir" f1
tool_on f2 launch "$image" "$third" --target m1 --hd 2GiB && die "the launch did not name f1"
note "f2's Kamailio: $(on f2 kamcmd dispatcher.list | awk '$1 == "URI:" {print $2}' | tr '\n' ' ')"
tool_on f2 check || true

stage "f1 back: its check --fix (zarn-lxc-converge.timer on a real front) brings it in step"
"$ha" front-start "$dir" f1
note "the floating address is on: $("$ha" master "$dir") (f1 has the higher priority)"
tool_on f1 check --fix || die "check --fix on f1 failed"
tool_on f2 check || die "f2's check is not clean"
sip_through_floating back

stage "Every tenant, as f1's tool lists them"
tool_on f1 list || true

stage "Done"
note "everything stays up in $dir;"
note "tests/setup/ha.sh run $dir f1 $tool list   runs the tool on f1"
note "tests/setup/ha.sh front-stop|front-kill-link|front-start $dir f1   fails f1 and brings it back"
note "scripts/demo-ha.sh --down   takes it all down"
