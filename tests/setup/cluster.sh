#!/usr/bin/env bash
# A two-member LXD cluster on one machine, each part in network and mount
# namespaces of its own, beside whatever LXD the host itself runs (which this
# script never talks to):
#
#   fab    the shared tenant network: bridge br0 (100.64.77.1/24) and the one
#          DHCP server of every container (leases by MAC, so a container keeps
#          its address when it moves; no router, no DNS handed out);
#   front  where the shared services and the tool run: tenant0 100.64.77.2/24
#          on br0;
#   m1, m2 the members: eth0 100.64.77.11/.12 on br0 (the cluster's own
#          addresses) and up0, the uplink of LXD's bridge clbr, also on br0,
#          whose port there is isolated from the other member's uplink.
#          Each runs Debian's lxd with a dir pool "data" and the default
#          profile's root on it, eth0 on clbr. The project's test image is
#          imported as "zarn-test".
#
# Usage:
#   cluster.sh install               the packages only
#   cluster.sh up DIR [--net PREFIX] [--dhcp FIRST-LAST] [--no-front]
#                                    builds it all under DIR (on disk: the pool
#                                    holds whole root file systems); PREFIX the
#                                    /24 of the tenant network (default
#                                    100.64.77), FIRST-LAST the host parts DHCP
#                                    hands out (default 100-200); --no-front
#                                    makes no front (tests/setup/ha.sh adds
#                                    fronts of its own)
#   cluster.sh down DIR              ends what up started; safe to repeat and
#                                    after a half-failed up
#   cluster.sh stop-member DIR m2    shuts one member's daemon down
#   cluster.sh start-member DIR m2   starts it again, back when ONLINE
#
# DIR/env is shell-sourceable: FAB_PID FRONT_PID M1_PID M2_PID (the anchor
# process of each namespace, for nsenter or setns), LXD_DIR_M1 LXD_DIR_M2.
# Every client call to the cluster here runs inside one of these namespaces:
# in the host's network namespace the member addresses are not local.
# DIR/processes lists each process started here as "name pid starttime"; down
# ends exactly those, so a recycled PID is never hit (tests/setup/lib/).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
# shellcheck source=tests/setup/lib/services.sh
. "$(dirname "$0")/lib/services.sh"
# shellcheck source=tests/setup/lib/packages.sh
. "$(dirname "$0")/lib/packages.sh"

cache=${ZARN_LXD_CACHE:-/var/cache/zarn-lxc-test}
recipe=3
image_alias=zarn-test
prefix=100.64.77
dhcp_range=100-200
with_front=true
members=(m1 m2)

step() { printf '== %s (%ds)\n' "$*" "$SECONDS"; }
die() {
  echo "cluster.sh: $*" >&2
  exit 1
}

install_packages() {
  install_missing_packages lxd lxd-client dnsmasq-base iputils-ping iproute2 util-linux zstd
}

member_pid() { # member -> anchor pid
  local var=${1^^}_PID
  echo "${!var}"
}

lxc_on() { # member lxc-args...
  local member=$1
  shift
  LXD_DIR=$dir/$member/lxd at "$(member_pid "$member")" lxc "$@" </dev/null
}

start_daemon() { # member
  local member=$1 pid
  local lxd_dir=$dir/$member/lxd
  mkdir -p "$lxd_dir"
  chmod 0711 "$dir" "$dir/$member" "$lxd_dir"
  LXD_DIR=$lxd_dir LXD_DEVMONITOR_DIR=$dir/$member/dev spawn "$(member_pid "$member")" \
    "lxd-$member" "$dir/$member/lxd.out" lxd --logfile "$lxd_dir/lxd.log"
  pid=$spawned
  LXD_DIR=$lxd_dir at "$(member_pid "$member")" lxd waitready --timeout=120 ||
    die "lxd of $member did not come up: $(tail -n 20 "$lxd_dir/lxd.log" 2>/dev/null)"
  [ "$(lxc_on "$member" query /1.0 |
    sed -n 's/^[[:space:]]*"server_pid":[[:space:]]*\([0-9]*\).*/\1/p')" = "$pid" ] ||
    die "lxd of $member answers with another server_pid than $pid"
}

write_env() {
  cat >"$dir/env.new" <<EOF
CLUSTER_DIR=$dir
FAB_PID=${FAB_PID:-}
FRONT_PID=${FRONT_PID:-}
M1_PID=${M1_PID:-}
M2_PID=${M2_PID:-}
LXD_DIR_M1=$dir/m1/lxd
LXD_DIR_M2=$dir/m2/lxd
EOF
  if $with_front; then
    printf 'FRONT_ADDRESS=%s\nFRONT_INTERFACE=tenant0\n' "$prefix.2" >>"$dir/env.new"
  fi
  mv "$dir/env.new" "$dir/env"
}

load_env() {
  [ -f "$dir/env" ] || die "$dir/env missing: not a cluster of up"
  # shellcheck disable=SC1091
  . "$dir/env"
}

up() {
  install_packages >/dev/null
  [ -f "$cache/image-$recipe-meta.tar.gz" ] && [ -f "$cache/image-$recipe-rootfs.tar.zst" ] ||
    die "test image missing under $cache (tests/setup/lxd.sh builds it)"
  mkdir -p "$dir"
  [ ! -e "$processes" ] || die "$dir is in use (down first)"
  : >"$processes"

  step "namespaces"
  local name member i
  local names=(fab)
  if $with_front; then names+=(front); fi
  for name in "${names[@]}" "${members[@]}"; do
    start_anchor "$dir" "$name"
  done
  # LXD's device monitor directory, one per member.
  for member in "${members[@]}"; do
    mkdir -p "$dir/$member/dev"
    at "$(member_pid "$member")" mount -t tmpfs -o size=16m,mode=0700 tmpfs "$dir/$member/dev"
  done
  write_env

  step "tenant network"
  at "$FAB_PID" ip link add br0 type bridge
  at "$FAB_PID" ip addr add "$prefix.1/24" dev br0
  at "$FAB_PID" ip link set br0 up
  if $with_front; then
    plug "$FAB_PID" br0 front0 "$FRONT_PID" tenant0
    at "$FRONT_PID" ip addr add "$prefix.2/24" dev tenant0
  fi
  i=11
  for member in "${members[@]}"; do
    plug "$FAB_PID" br0 "$member-eth0" "$(member_pid "$member")" eth0
    plug "$FAB_PID" br0 "$member-up0" "$(member_pid "$member")" up0
    at "$(member_pid "$member")" ip addr add "$prefix.$i/24" dev eth0
    # The uplinks never talk to each other: LXD's port isolation keeps the
    # tenants of one member apart, this the tenants of two. Each member's
    # tenants still reach br0 itself (the DHCP server), the front and
    # everything else on the fabric.
    at "$FAB_PID" bridge link set dev "$member-up0" isolated on
    i=$((i + 1))
  done
  # Before any container: the image's dhclient backs off and may give up.
  # --no-ping as LXD's own dnsmasq: with its ping check, dnsmasq answers one
  # new client per 3 s, and six containers started at once waited 18 s.
  mkdir -p "$dir/fab/dnsmasq"
  spawn "$FAB_PID" dnsmasq "$dir/fab/dnsmasq/out" dnsmasq --keep-in-foreground \
    --conf-file=/dev/null --port=0 --bind-interfaces --interface=br0 --except-interface=lo --no-ping \
    --dhcp-range="$prefix.${dhcp_range%-*},$prefix.${dhcp_range#*-},12h" --dhcp-option=3 \
    --dhcp-option=6 --dhcp-authoritative --dhcp-leasefile="$dir/fab/dnsmasq/leases" --user=root \
    --log-facility="$dir/fab/dnsmasq/log"
  sleep 0.2
  start_time "$spawned" >/dev/null || die "dnsmasq ended: $(cat "$dir/fab/dnsmasq/out")"

  step "lxd m1"
  start_daemon m1
  lxc_on m1 list >/dev/null 2>&1 || true
  LXD_DIR=$dir/m1/lxd at "$M1_PID" lxd init --preseed <<EOF
config:
  core.https_address: $prefix.11:8443
  images.auto_update_interval: "0"
storage_pools:
- name: data
  driver: dir
networks:
- name: clbr
  type: bridge
  config:
    ipv4.address: none
    ipv6.address: none
    bridge.external_interfaces: up0
profiles:
- name: default
  devices:
    root:
      path: /
      pool: data
      type: disk
    eth0:
      name: eth0
      network: clbr
      type: nic
cluster:
  server_name: m1
  enabled: true
EOF

  # The least LXD accepts: a member shut down shows OFFLINE after ~5 s
  # instead of ~14 s.
  lxc_on m1 config set cluster.offline_threshold 11

  i=12
  for member in "${members[@]:1}"; do
    step "lxd $member"
    local token
    token=$(lxc_on m1 cluster add "$member" | tail -n 1)
    start_daemon "$member"
    LXD_DIR=$dir/$member/lxd at "$(member_pid "$member")" lxd init --preseed <<EOF
cluster:
  enabled: true
  server_address: $prefix.$i:8443
  cluster_token: $token
  member_config:
  - entity: storage-pool
    name: data
    key: source
    value: ""
  - entity: network
    name: clbr
    key: bridge.external_interfaces
    value: up0
EOF
    lxc_on "$member" list >/dev/null 2>&1 || true
    i=$((i + 1))
  done

  step "image"
  lxc_on m1 image import "$cache/image-$recipe-meta.tar.gz" \
    "$cache/image-$recipe-rootfs.tar.zst" --alias "$image_alias" >/dev/null
  step "ready"
}

other_member() {
  local m
  for m in "${members[@]}"; do
    if [ "$m" != "$1" ]; then
      echo "$m"
      return
    fi
  done
}

stop_member() { # member
  local member=$1
  load_env
  LXD_DIR=$dir/$member/lxd timeout 120 nsenter -t "$(member_pid "$member")" -n -m \
    lxd shutdown </dev/null || true
  # The daemon ends by itself after a shutdown; wait for exactly that one.
  end_recorded "lxd-$member"
  # Back when the others see it gone: until then LXD lists its containers
  # in status Error while still calling the member ONLINE.
  local i
  for i in $(seq 600); do
    if lxc_on "$(other_member "$member")" cluster list --format csv 2>/dev/null | grep -q "^$member,.*,OFFLINE,"; then
      return 0
    fi
    sleep 0.1
  done
  die "$member not OFFLINE after 60 s"
}

start_member() { # member
  local member=$1 i
  load_env
  if recorded_pid "lxd-$member" >/dev/null; then
    return 0
  fi
  start_daemon "$member"
  for i in $(seq 600); do
    if lxc_on "$(other_member "$member")" cluster list --format csv 2>/dev/null |
      grep -q "^$member,.*,ONLINE,"; then
      return 0
    fi
    sleep 0.1
  done
  die "$member not ONLINE again"
}

down() {
  [ -d "$dir" ] || return 0
  local pid member
  if [ -f "$dir/env" ]; then
    . "$dir/env"
    # Containers first, while their daemons still run (their monitors and
    # their processes are children of no process recorded here).
    for member in "${members[@]}"; do
      if recorded_pid "lxd-$member" >/dev/null; then
        LXD_DIR=$dir/$member/lxd timeout 60 nsenter -t "$(member_pid "$member")" -n -m \
          lxc stop --all --force </dev/null >/dev/null 2>&1 || true
        break
      fi
    done
    # The database leader (m1) last: the others still reach it while going.
    for member in $(printf '%s\n' "${members[@]}" | tac); do
      if pid=$(recorded_pid "lxd-$member"); then
        LXD_DIR=$dir/$member/lxd timeout 60 nsenter -t "$(member_pid "$member")" -n -m \
          lxd shutdown </dev/null >/dev/null 2>&1 || true
      fi
    done
  fi
  # Last started first: daemons before the namespaces that hold them.
  end_recorded
  # Mounts and interfaces lived only in the namespaces, which end with their
  # last process; nothing of them is left in the host's namespaces.
  rm -rf --one-file-system "$dir"
}

[ $# -ge 1 ] || die "usage: cluster.sh install | up DIR [--net PREFIX] [--dhcp FIRST-LAST] [--no-front] | down DIR | stop-member DIR M | start-member DIR M"
command=$1
case $command in
  install)
    install_packages
    ;;
  up)
    [ $# -ge 2 ] || die "usage: cluster.sh up DIR [--net PREFIX] [--dhcp FIRST-LAST] [--no-front]"
    dir=$(realpath -m "$2")
    processes=$dir/processes
    shift 2
    while [ $# -gt 0 ]; do
      case $1 in
        --net) prefix=${2:?}; shift 2 ;;
        --dhcp) dhcp_range=${2:?}; shift 2 ;;
        --no-front) with_front=false; shift ;;
        *) die "unknown option $1" ;;
      esac
    done
    [[ $prefix =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "--net takes the first three parts of an IPv4 address"
    [[ $dhcp_range =~ ^[0-9]+-[0-9]+$ ]] || die "--dhcp takes FIRST-LAST, e.g. 100-200"
    up
    ;;
  down)
    [ $# -eq 2 ] || die "usage: cluster.sh $command DIR"
    dir=$(realpath -m "$2")
    processes=$dir/processes
    "$command"
    ;;
  stop-member | start-member)
    [ $# -eq 3 ] || die "usage: cluster.sh $command DIR MEMBER"
    dir=$(realpath -m "$2")
    processes=$dir/processes
    case " ${members[*]} " in *" $3 "*) ;; *) die "no member $3" ;; esac
    "${command/-/_}" "$3"
    ;;
  *)
    die "unknown command $command"
    ;;
esac
