#!/usr/bin/env bash
# A tenant on an LXD cluster, end to end, on one machine: builds the
# two-member cluster of tests/setup/cluster.sh in namespaces of its own (the
# tenant network's bridge and DHCP server in "fab", the members m1 and m2,
# and "front"), then turns front into a front host: a private MariaDB with
# Kamailio's schema, a Kamailio on loopback and on front's address on the
# tenant network, an Apache on front's loopback, and zarn-lxc with its
# settings file (proxy_interface = tenant0, storage_pool = data). It walks a
# tenant through `launch --target m2`, `move` to m1, `list` and `check`,
# showing SIP and HTTPS reaching it through the front before and after.
#
# Everything runs in front's network and mount namespaces: the sockets and
# configuration the tool expects at fixed paths (/run/mysqld,
# /run/kamailio, /etc/apache2, /etc/zarn-lxc) are bind-mounted there only.
# Nothing listens in the host's network namespace, and the host's own LXD,
# its containers and its services are not touched.
#
#   scripts/demo-cluster.sh          build it, walk the tenant, leave it up
#   scripts/demo-cluster.sh --up     only build the cluster and the front
#                                    (bench/cluster_bench.sh uses it)
#   scripts/demo-cluster.sh --down   take it all down again
#
#   ZARN_CLUSTER_DEMO_DIR    where it lives (default /var/tmp/zarn-cluster-demo)
#   ZARN_CLUSTER_DEMO_TOOL   the binary (default build/zarn-lxc, else built in build-demo/)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
dir=${ZARN_CLUSTER_DEMO_DIR:-/var/tmp/zarn-cluster-demo}
setup=$top/tests/setup/cluster.sh
# shellcheck source=tests/setup/lib/services.sh
. "$top/tests/setup/lib/services.sh"
processes=$dir/processes
tenant=zarnd-t1
image=zarn-test
sip_send=$top/tests/setup/image/sip-send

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
  # The services are recorded with the cluster's processes: down ends them
  # first, then the daemons and the namespaces.
  made_etc=false
  [ ! -e "$dir/front-services/made-etc-zarn-lxc" ] || made_etc=true
  "$setup" down "$dir"
  if $made_etc; then rmdir /etc/zarn-lxc 2>/dev/null || true; fi
  echo "taken down: $dir"
  exit 0
fi
walk=true
if [ "${1:-}" = --up ]; then
  walk=false
  shift
fi
[ $# -eq 0 ] || die "usage: scripts/demo-cluster.sh [--up | --down]"
[ ! -e "$dir/env" ] || die "$dir is up already (scripts/demo-cluster.sh --down first)"

missing=()
for package in mariadb-server mariadb-client kamailio kamailio-mysql-modules apache2 openssl \
  curl perl g++ cmake ninja-build pkg-config libmariadb-dev libre2-dev libfmt-dev \
  nlohmann-json3-dev; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  stage "Packages: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" \
    >/dev/null
fi
"$setup" install >/dev/null
[ -f /var/cache/zarn-lxc-test/image-3-rootfs.tar.zst ] ||
  die "the tenant image is not built yet: run scripts/demo.sh (or tests/setup/lxd.sh) once first"

# --------------------------------------------------------------------------
stage "Build zarn-lxc"
demo_tool "$top" "${ZARN_CLUSTER_DEMO_TOOL:-$top/build/zarn-lxc}"
note "$tool"

# --------------------------------------------------------------------------
stage "The cluster: namespaces fab, front, m1, m2; lxd on m1 and m2; image $image"
"$setup" up "$dir" | sed 's/^/   /'
# shellcheck disable=SC1091
. "$dir/env"
front() { LXD_DIR=$LXD_DIR_M1 nsenter -t "$FRONT_PID" -n -m "$@"; }
lxc_() { front lxc "$@" </dev/null; }
for member in m1 m2; do
  note "member $member: $(lxc_ query "/1.0/cluster/members/$member" |
    sed -n 's/^[[:space:]]*"\(url\|status\)": "\(.*\)",\{0,1\}$/\2/p' | tr '\n' ' ')"
done
note "front: $FRONT_INTERFACE $FRONT_ADDRESS on the tenant network 100.64.77.0/24"

# The services below are recorded in $dir/processes beside the cluster's
# processes, so that down ends them too.
svc=$dir/front-services
mkdir -p "$svc/run-mysqld" "$svc/run-kamailio" "$svc/etc-zarn-lxc" "$svc/var-lib-apache2" \
  /run/mysqld /run/kamailio
# A mount point must exist; an empty directory is all the host gets.
[ -d /etc/zarn-lxc ] || { mkdir /etc/zarn-lxc && touch "$svc/made-etc-zarn-lxc"; }
front mount --bind "$svc/run-mysqld" /run/mysqld
front mount --bind "$svc/run-kamailio" /run/kamailio
front mount --bind "$svc/etc-zarn-lxc" /etc/zarn-lxc
front mount --bind "$svc/var-lib-apache2" /var/lib/apache2
front mount --bind "$top/scripts/demo-systemctl" /usr/bin/systemctl

# --------------------------------------------------------------------------
stage "MariaDB with Kamailio's schema (front only, socket /run/mysqld/mysqld.sock there)"
mariadb_datadir "$FRONT_PID" "$svc/mysql" "$svc/mariadb-install.log"
mariadb_start "$FRONT_PID" mariadbd "$svc/mariadbd.log" /run/mysqld/mysqld.sock --no-defaults \
  --datadir="$svc/mysql" --socket=/run/mysqld/mysqld.sock --skip-networking --user=root \
  --innodb-buffer-pool-size=128M
kamailio_database "$FRONT_PID" /run/mysqld/mysqld.sock
note "database kamailio created"

# --------------------------------------------------------------------------
stage "Kamailio on udp 127.0.0.1:5060 and $FRONT_ADDRESS:5060 (front only)"
kamailio_proxy_cfg --comment "The demo host's SIP proxy, on the front of the cluster." \
  --listen udp:127.0.0.1:5060 --listen "udp:$FRONT_ADDRESS:5060" --log-stderr \
  --tenant-network "$FRONT_ADDRESS/24" >"$svc/kamailio.cfg"
kamailio_start "$FRONT_PID" kamailio "$svc/kamailio.log" "$svc/kamailio.cfg" \
  /run/kamailio/kamailio_ctl -m 64 -M 8
note "$(front kamcmd core.version | head -n 1)"

# --------------------------------------------------------------------------
fqdn=$(hostname -f)
stage "Apache on 127.0.0.1:80 and :443 of front, a copy of /etc/apache2 (FQDN $fqdn)"
self_signed_cert "$svc/certs" "$fqdn"
apache_copy "$svc/apache2" "$svc/certs" 127.0.0.1:80 127.0.0.1:443
front mount --bind "$svc/apache2" /etc/apache2
apache_start "$FRONT_PID" apache2 "$svc/apache2"
note "https://nobody.$fqdn/ -> $(front curl -sk -o /dev/null -w '%{http_code}' \
  --resolve "nobody.$fqdn:443:127.0.0.1" "https://nobody.$fqdn/")"

# --------------------------------------------------------------------------
stage "zarn-lxc's settings on the front"
cat >"$svc/etc-zarn-lxc/zarn-lxc.conf" <<'EOF'
# A front host of an LXD cluster.
proxy_interface = tenant0
storage_pool = data
EOF
sed 's/^/   \/etc\/zarn-lxc\/zarn-lxc.conf: /' "$svc/etc-zarn-lxc/zarn-lxc.conf"
if ! $walk; then
  stage "Up"
  note "LXD_DIR=$LXD_DIR_M1 nsenter -t $FRONT_PID -n -m $tool ...   runs the tool on the front"
  exit 0
fi

tool_() {
  note "\$ zarn-lxc $*"
  front "$tool" "$@" </dev/null 2>&1 | sed 's/^/     /'
  return "${PIPESTATUS[0]}"
}

arrived() {
  lxc_ exec "$1" -- cat /run/sip-sink.log 2>/dev/null | tr -d '\r' |
    awk -v id="Call-ID: $2" 'BEGIN { RS = "\n--\n" }
      index($0, id) { split($0, line, "\n"); print line[1]; print line[2]; exit }'
}
show_reach() {
  local id=demo-$1-$$ reply
  for _ in $(seq 150); do
    lxc_ exec "$tenant" -- systemctl is-active --quiet sip-sink 2>/dev/null && break
    sleep 0.1
  done
  reply=$(front perl "$sip_send" 127.0.0.1 OPTIONS "sip:$tenant.$fqdn" "$id" 2>&1) || true
  note "SIP OPTIONS sip:$tenant.$fqdn to the front's Kamailio -> $reply"
  arrived "$tenant" "$id" | sed "s/^/       arrived in $tenant: /"
  reply=$(front perl "$sip_send" 127.0.0.1 INVITE "sip:4930123456@$fqdn" "$id-did" 2>&1) || true
  note "SIP INVITE sip:4930123456@$fqdn -> $reply"
  for _ in $(seq 100); do
    front curl -s --max-time 2 "http://$2/" | grep -q "PBX web interface" && break
    sleep 0.1
  done
  note "https://$tenant.$fqdn/ through the front's Apache -> $(front curl -sk \
    --resolve "$tenant.$fqdn:443:127.0.0.1" "https://$tenant.$fqdn/")"
}
where() { lxc_ list -c nsL4 --format csv "^$tenant\$"; }

# --------------------------------------------------------------------------
stage "Launch on m2"
tool_ launch "$image" "$tenant" --target m2 --hd 2GiB || die "launch failed"
printf '"Tenant name","Pattern"\n"%s","4930123*"\n' "$tenant" >"$svc/dids.csv"
tool_ did import "$svc/dids.csv"
note "LXD: $(where)   MAC $(lxc_ config get "$tenant" volatile.eth0.hwaddr)"
show_reach launch "$(where | cut -d, -f4 | cut -d' ' -f1)"

stage "Move to m1"
start=$SECONDS
tool_ move "$tenant" m1 || die "move failed"
note "moved in $((SECONDS - start)) s"
note "LXD: $(where)   MAC $(lxc_ config get "$tenant" volatile.eth0.hwaddr)"
show_reach moved "$(where | cut -d, -f4 | cut -d' ' -f1)"

stage "List and check"
tool_ list
if tool_ check; then note "check: no findings"; else note "check: findings (above)"; fi

stage "Done"
note "the cluster and the front stay up in $dir;"
note "LXD_DIR=$LXD_DIR_M1 nsenter -t $FRONT_PID -n -m lxc list   shows the cluster"
note "scripts/demo-cluster.sh --down   takes it all down"
