#!/usr/bin/env bash
# A real Incus for the Incus tier (tests/incus/), beside the LXD of
# tests/setup/lxd.sh and without touching it, on Debian 12 as root, also
# where PID 1 is not systemd. Run it after tests/setup/lxd.sh: it imports
# that script's test image from its cache. Idempotent: a second run only
# checks.
#
#  - Debian's incus 6.0 LTS from bookworm-backports: the suite is added the
#    Debian way, as a deb822 source on the mirror that apt's bookworm entry
#    already names, signed by the Debian archive keyring, and only Incus is
#    taken from it (-t bookworm-backports): incus-base, the daemon and its
#    client, without the incus package's QEMU and VM agent, which containers
#    do not need;
#  - the daemon, started by hand in its own session when it does not answer;
#  - a storage pool "default" of Incus's own (dir driver, under
#    /var/lib/incus) and a managed bridge of its own, zarnibr0, on a subnet
#    that no route of the host uses (lxdbr0's among them), no NAT, no IPv6;
#    its DHCP hands out only the upper part of the subnet, as lxdbr0's does:
#    the lower part is for the tier's own SIP proxy;
#  - an nftables table that drops all forwarding in or out of zarnibr0, as
#    tests/setup/lxd.sh's does for lxdbr0;
#  - the image "zarn-test", imported from the tarballs that tests/setup/lxd.sh
#    cached under $ZARN_LXD_CACHE (built there when they are missing).
#
# The daemon keeps running: a test run's tiers share it, as they share LXD's.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

setup_dir=$(cd "$(dirname "$0")" && pwd)
cache=${ZARN_LXD_CACHE:-/var/cache/zarn-lxc-test}
alias_name=zarn-test
# tests/setup/lxd.sh's image recipe: the cached tarballs carry it.
recipe=$(sed -n 's/^recipe=//p' "$setup_dir/lxd.sh")
bridge=zarnibr0
sources=/etc/apt/sources.list.d/debian-backports.sources
log_dir=/var/log/incus

step() { printf '== %s (%ds)\n' "$*" "$SECONDS"; }

# shellcheck source=tests/setup/lib/packages.sh
. "$setup_dir/lib/packages.sh"

# --- the backports suite ---------------------------------------------------
step "backports suite"
mirror=$(debian_mirror | head -n 1)
if [ -z "$mirror" ]; then
  echo "no bookworm mirror in apt's sources" >&2
  exit 1
fi
wanted="Types: deb
URIs: $mirror
Suites: bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
if [ "$(cat "$sources" 2>/dev/null)" != "$wanted" ]; then
  printf '%s\n' "$wanted" >"$sources"
fi

# --- packages --------------------------------------------------------------
step "packages"
# The helpers from bookworm itself (install_missing_packages), incus from
# the backports suite: its own dependencies come from there where they must.
install_missing_packages dnsmasq-base nftables iproute2 squashfs-tools zstd
if ! dpkg-query -W -f='${Status}' incus-base 2>/dev/null | grep -q 'install ok installed'; then
  apt-get update -q
  apt-get install -y -q --no-install-recommends -t bookworm-backports incus-base
fi
incus version 2>/dev/null || true

# --- daemon ----------------------------------------------------------------
step "daemon"
incusd=/usr/libexec/incus/incusd
[ -x "$incusd" ] || incusd=$(command -v incusd)
if ! incus admin waitready --timeout=3 >/dev/null 2>&1; then
  mkdir -p "$log_dir"
  # Its own session, so that it outlives this script and its caller's
  # process group; standard streams away from any pipe of the caller; its
  # working directory /, not the caller's (the checkout of a test run may
  # be removed while it runs on, and the rsync its dir pool runs for every
  # snapshot fails in a working directory that is gone).
  (cd / && exec setsid "$incusd" --group root --logfile "$log_dir/incusd.log" \
    </dev/null >>"$log_dir/incusd.out" 2>&1) &
  incus admin waitready --timeout=120
fi
# The first call of the client for a $HOME prints a notice on stderr.
incus list >/dev/null 2>&1 || true

# --- storage pool, bridge, profile -----------------------------------------
# A /24 of 10.231.0.0/16 that no route of the host touches, lxdbr0's (and
# any other bridge's) among them.
free_subnet() {
  local used third
  used=$(ip -4 route show table all | grep -oE '10\.231\.[0-9]+\.' | sort -u)
  for third in $(seq 8 254); do
    if ! grep -qx "10\.231\.$third\." <<<"$used"; then
      echo "10.231.$third"
      return 0
    fi
  done
  return 1
}

step "storage and network"
if ! incus storage show default >/dev/null 2>&1; then
  incus storage create default dir
fi
if ! incus network show "$bridge" >/dev/null 2>&1; then
  subnet=$(free_subnet) || {
    echo "no free /24 in 10.231.0.0/16 for $bridge" >&2
    exit 1
  }
  incus network create "$bridge" ipv4.address="$subnet.1/24" ipv4.nat=false \
    ipv4.routing=false ipv4.firewall=false ipv4.dhcp.ranges="$subnet.100-$subnet.254" \
    ipv6.address=none raw.dnsmasq=no-resolv
fi
lxd_bridge=$(lxc network get lxdbr0 ipv4.address 2>/dev/null || true)
if [ -n "$lxd_bridge" ] && [ "${lxd_bridge%.*}" = "$(incus network get "$bridge" ipv4.address | sed 's/\.[0-9]*\/.*//')" ]; then
  echo "$bridge and lxdbr0 share a subnet ($lxd_bridge)" >&2
  exit 1
fi
if ! incus profile device show default | grep -q '^root:'; then
  incus profile device add default root disk path=/ pool=default
fi
if ! incus profile device show default | grep -q '^eth0:'; then
  incus profile device add default eth0 nic name=eth0 network="$bridge"
fi

# --- no forwarding through the bridge --------------------------------------
step "nftables"
nft delete table inet zarn_incus_test 2>/dev/null || true
nft -f - <<EOF
table inet zarn_incus_test {
  chain forward {
    type filter hook forward priority -10; policy accept;
    iifname "$bridge" oifname "$bridge" accept
    iifname "$bridge" drop
    oifname "$bridge" drop
  }
}
EOF

# --- image -----------------------------------------------------------------
step "image"
if incus image info "$alias_name" >/dev/null 2>&1 &&
  ! incus image info "$alias_name" | grep -q "test image recipe $recipe "; then
  incus image delete "$alias_name"
fi
if ! incus image info "$alias_name" >/dev/null 2>&1; then
  if [ ! -s "$cache/image-$recipe-meta.tar.gz" ] || [ ! -s "$cache/image-$recipe-rootfs.tar.zst" ]; then
    echo "no cached test image of recipe $recipe in $cache: run tests/setup/lxd.sh first" >&2
    exit 1
  fi
  incus image import "$cache/image-$recipe-meta.tar.gz" "$cache/image-$recipe-rootfs.tar.zst" \
    --alias "$alias_name"
fi
incus image list "$alias_name" --format csv -c lfs
incus network list --format csv -c n4 | grep "^$bridge,"
step "ready"
