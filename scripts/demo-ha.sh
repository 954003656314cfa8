#!/usr/bin/env bash
# A tenant of the service with several fronts, end to end, on one machine:
# builds tests/setup/ha.sh's environment in namespaces of its own (a Galera
# cluster n1-n3 with the routing database, fronts f1 and f2 with Kamailio,
# Apache, sshd and keepalived's floating address, a carrier, and the
# two-member LXD cluster m1/m2), launches a tenant from f1 with
# `zarn-lxc launch ... --target m2`, and shows SIP for its domain answered
# through the floating address before f1 fails, while it fails (a probe
# every 20 ms from the carrier, and the outage it saw) and after, through f2;
# then f1 comes back. It leaves everything up.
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
tool=${ZARN_HA_DEMO_TOOL:-$top/build/zarn-lxc}
if [ ! -x "$tool" ]; then
  tool=$top/build-demo/zarn-lxc
  cmake -S "$top" -B "$top/build-demo" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARN_TESTS=OFF \
    >/dev/null
  ninja -C "$top/build-demo" zarn-lxc >/dev/null
fi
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
# The tool on a front, as an operator there runs it.
#
# TODAY'S TOOL (one front): it reads the database as root over
# /var/run/mysqld/mysqld.sock and refuses the several-front keys of the
# front's settings file. Until it reads them, it runs with n1's socket bound
# there and a settings file of one front (proxy_interface, storage_pool) in
# a mount namespace of its own inside the front; once it accepts the front's
# file as it is, it runs on the front unchanged.
single_front=false
if grep -q 'unknown key' <<<"$(on f1 "$tool" list 2>&1 || true)"; then
  single_front=true
  mkdir -p "$dir/f1/run/mysqld"
  printf 'proxy_interface = %s\nstorage_pool = data\n' "$FRONT_INTERFACE" >"$dir/one-front.conf"
fi
tool_on() { # front args...
  local front=$1
  shift
  note "$front\$ zarn-lxc $*"
  if $single_front; then
    on "$front" unshare -m --propagation private sh -c '
      mount --bind "$1/n1" /run/mysqld
      mount --bind "$1/one-front.conf" /etc/zarn-lxc/zarn-lxc.conf
      shift
      exec "$@"' sh "$dir" "$tool" "$@" 2>&1 | sed 's/^/     /'
  else
    on "$front" "$tool" "$@" 2>&1 | sed 's/^/     /'
  fi
  return "${PIPESTATUS[0]}"
}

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
if $single_front; then
  note "(today's tool: one front; see the script)"
fi
tool_on f1 launch "$image" "$tenant" --target m2 --hd 2GiB || die "launch failed"
note "LXD: $(on f1 lxc list -c nsL4 --format csv "^$tenant\$")"
for _ in $(seq 150); do
  on f1 lxc exec "$tenant" -- systemctl is-active --quiet sip-sink 2>/dev/null && break
  sleep 0.1
done

# --------------------------------------------------------------------------
# ---- The second front -------------------------------------------------------
# TODAY the tool of one front changes only that front: f2's Kamailio has not
# loaded the tenant's rows (nor has f2's Apache its site). Until the tool
# keeps every front in step, the demo reloads f2's Kamailio by hand here.
# THE SECOND FRONT'S CHECKS GO HERE once it does: that f2's Kamailio serves
# the tenant (domain.dump, dispatcher.list), that f2's Apache has its site,
# and `zarn-lxc check` run on f2; the reload below then goes.
stage "The second front, f2"
note "f2\$ kamcmd domain.reload; kamcmd dispatcher.reload   (by hand: today's tool reloads its own front)"
on f2 kamcmd domain.reload | sed 's/^/     /'
on f2 kamcmd dispatcher.reload | sed 's/^/     /'
note "f2's Kamailio: $(on f2 kamcmd dispatcher.list | awk '$1 == "URI:" {print $2}' | tr '\n' ' ')"
# ---- end of the second front's place ----------------------------------------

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

stage "f1 back"
"$ha" front-start "$dir" f1
note "the floating address is on: $("$ha" master "$dir") (f1 has the higher priority)"
sip_through_floating back

stage "Every tenant, as f1's tool lists them"
tool_on f1 list || true

stage "Done"
note "everything stays up in $dir;"
note "tests/setup/ha.sh run $dir f1 $tool list   runs the tool on f1"
note "tests/setup/ha.sh front-stop|front-kill-link|front-start $dir f1   fails f1 and brings it back"
note "scripts/demo-ha.sh --down   takes it all down"
