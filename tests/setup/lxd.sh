#!/usr/bin/env bash
# A real LXD for the container tier (tests/lxd/), on Debian 12 as root, also
# where PID 1 is not systemd. Idempotent: a second run only checks.
#
#  - Debian's lxd and lxd-client (5.0.2) and the helpers they need;
#  - the daemon, started by hand in its own session when it does not answer;
#  - a btrfs storage pool "default" on a sparse loop file (the dir driver
#    accepts quotas but enforces none), and the managed bridge lxdbr0 with an
#    IPv4 address of its own, no NAT, no IPv6; its DHCP hands out only the
#    upper part of the subnet (.100 to .254 of 10.231.7.0/24): the lower part
#    is for the test tiers, whose own SIP proxy joins the bridge there;
#  - an nftables table that drops all forwarding in or out of lxdbr0 (LXD
#    turns IPv4 forwarding on even without NAT): containers reach the host,
#    nothing else. Traffic between two ports of the bridge stays allowed: the
#    kernel may pass bridged frames through the same forward hook
#    (br_netfilter), and LXD's own firewall rules for the bridge, which would
#    reject them there, are turned off (ipv4.firewall false);
#  - a small local image "zarn-test" (Debian minbase with systemd, DHCP on
#    eth0, a stand-in "mariadb" unit, /etc/asterisk/quenta/, a tiny web
#    server on port 80 standing in for the PBX's web interface, and a SIP
#    port stand-in on UDP 5060 with a probe to send requests, both from
#    tests/setup/image/), built with mmdebstrap from the Debian mirror apt
#    already uses, and cached under $ZARN_LXD_CACHE so that a later run only
#    imports it.
#
# When it starts the daemon itself and $ZARN_LXD_STARTED names a file, it
# writes the daemon's process id there: tests/setup/lxd-stop.sh, given that
# file, stops the daemon again, and leaves alone one that someone else
# started (the demo's, say).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

cache=${ZARN_LXD_CACHE:-/var/cache/zarn-lxc-test}
alias_name=zarn-test
# Bump when the image recipe below changes: the cached tarballs carry it.
recipe=3
bridge_address=10.231.7.1/24
dhcp_ranges=10.231.7.100-10.231.7.254
image_files=$(cd "$(dirname "$0")/image" && pwd)
log_dir=/var/log/lxd

step() { printf '== %s (%ds)\n' "$*" "$SECONDS"; }

# --- packages --------------------------------------------------------------
step "packages"
# shellcheck source=tests/setup/lib/packages.sh
. "$(dirname "$0")/lib/packages.sh"
install_missing_packages lxd lxd-client dnsmasq-base btrfs-progs squashfs-tools nftables zstd \
  mmdebstrap iproute2
# Package installs may start the daemon where systemd runs; that is fine.

# --- daemon ----------------------------------------------------------------
step "daemon"
if ! lxd waitready --timeout=3 >/dev/null 2>&1; then
  mkdir -p "$log_dir"
  # Its own session, so that it outlives this script and its caller's
  # process group; standard streams away from any pipe of the caller; its
  # working directory /, not the caller's checkout, which may be removed
  # while the daemon runs on.
  (cd / && exec setsid /usr/bin/lxd --group root --logfile "$log_dir/lxd.log" \
    </dev/null >>"$log_dir/lxd.out" 2>&1) &
  lxd waitready --timeout=120
  if [ -n "${ZARN_LXD_STARTED:-}" ]; then
    lxc info | sed -n 's/^ *server_pid: *//p' >"$ZARN_LXD_STARTED"
  fi
fi
# The first call of the client for a $HOME prints a notice on stderr.
lxc list >/dev/null 2>&1 || true

# --- storage pool, bridge, profile -----------------------------------------
step "storage and network"
if ! lxc storage show default >/dev/null 2>&1; then
  lxd init --preseed <<EOF
storage_pools:
- name: default
  driver: btrfs
  config:
    size: 30GiB
networks:
- name: lxdbr0
  type: bridge
  config:
    ipv4.address: $bridge_address
    ipv4.nat: "false"
    ipv4.routing: "false"
    ipv4.firewall: "false"
    ipv4.dhcp.ranges: $dhcp_ranges
    ipv6.address: none
    raw.dnsmasq: no-resolv
profiles:
- name: default
  devices:
    root:
      path: /
      pool: default
      type: disk
    eth0:
      name: eth0
      network: lxdbr0
      type: nic
EOF
fi
driver=$(lxc storage show default | sed -n "s/^driver: //p")
if [ "$driver" != btrfs ]; then
  echo "storage pool default uses driver '$driver'; quotas need btrfs" >&2
  exit 1
fi
if ! lxc network show lxdbr0 >/dev/null 2>&1; then
  lxc network create lxdbr0 ipv4.address="$bridge_address" ipv4.nat=false ipv4.routing=false \
    ipv4.firewall=false ipv4.dhcp.ranges="$dhcp_ranges" ipv6.address=none raw.dnsmasq=no-resolv
fi
# A bridge of an earlier setup gets the two settings that came later.
if [ "$(lxc network get lxdbr0 ipv4.firewall)" != false ]; then
  lxc network set lxdbr0 ipv4.firewall false
fi
if [ -z "$(lxc network get lxdbr0 ipv4.dhcp.ranges)" ]; then
  lxc network set lxdbr0 ipv4.dhcp.ranges "$dhcp_ranges"
fi

# --- no forwarding through the bridge --------------------------------------
step "nftables"
nft delete table inet zarn_lxd_test 2>/dev/null || true
nft -f - <<'EOF'
table inet zarn_lxd_test {
  chain forward {
    type filter hook forward priority -10; policy accept;
    iifname "lxdbr0" oifname "lxdbr0" accept
    iifname "lxdbr0" drop
    oifname "lxdbr0" drop
  }
}
EOF

# --- image -----------------------------------------------------------------
build_image() {
  local mirror work
  mirror=$(debian_mirror | head -n 1)
  if [ -z "$mirror" ]; then
    echo "no bookworm mirror in apt's sources" >&2
    exit 1
  fi
  work=$(mktemp -d /var/tmp/zarn-lxd-image.XXXXXX)
  trap 'rm -rf "$work"' RETURN
  mkdir -p "$work/meta/templates"
  cat >"$work/meta/metadata.yaml" <<EOF
architecture: $(uname -m)
creation_date: $(date +%s)
properties:
  description: zarn-lxc test image recipe $recipe (Debian bookworm minbase, systemd)
  os: debian
  release: bookworm
templates:
  /etc/hostname:
    when: [create, copy]
    template: hostname.tpl
  /etc/hosts:
    when: [create, copy]
    template: hosts.tpl
EOF
  printf '{{ container.name }}\n' >"$work/meta/templates/hostname.tpl"
  printf '127.0.0.1 localhost\n127.0.1.1 {{ container.name }}\n' >"$work/meta/templates/hosts.tpl"
  tar -C "$work/meta" -czf "$work/meta.tar.gz" metadata.yaml templates

  # The stand-in database: active a moment after boot, like a real server.
  local unit='[Unit]
Description=MariaDB stand-in for the zarn-lxc tests
After=network.target

[Service]
Type=simple
ExecStartPre=/bin/sleep 1
ExecStart=/bin/sleep infinity

[Install]
WantedBy=multi-user.target
'
  # The stand-in web interface: a page that names the container it runs in.
  local web='[Unit]
Description=PBX web interface stand-in for the zarn-lxc tests
After=network.target

[Service]
Type=simple
ExecStartPre=/bin/sh -c "mkdir -p /var/www && echo \"PBX web interface of $$(hostname)\" >/var/www/index.html"
ExecStart=/bin/busybox httpd -f -p 80 -h /var/www

[Install]
WantedBy=multi-user.target
'
  # The stand-in SIP port: what arrives is logged in /run/sip-sink.log.
  local sip='[Unit]
Description=PBX SIP port stand-in for the zarn-lxc tests
After=network.target

[Service]
Type=simple
ExecStart=/usr/local/sbin/sip-sink 5060 /run/sip-sink.log

[Install]
WantedBy=multi-user.target
'
  mmdebstrap --mode=root --variant=minbase \
    --include=systemd,systemd-sysv,dbus,ifupdown,isc-dhcp-client,iproute2,busybox \
    --aptopt='Acquire::Check-Valid-Until "false"' \
    --customize-hook='printf "auto eth0\niface eth0 inet dhcp\n" >"$1/etc/network/interfaces.d/eth0"' \
    --customize-hook=': >"$1/etc/machine-id"; rm -f "$1/var/lib/dbus/machine-id"' \
    --customize-hook='for t in apt-daily apt-daily-upgrade; do ln -sf /dev/null "$1/etc/systemd/system/$t.timer"; done' \
    --customize-hook="printf '%s' '$unit' >\"\$1/etc/systemd/system/mariadb.service\"" \
    --customize-hook='mkdir -p "$1/etc/systemd/system/multi-user.target.wants"; ln -sf /etc/systemd/system/mariadb.service "$1/etc/systemd/system/multi-user.target.wants/mariadb.service"' \
    --customize-hook="printf '%s' '$web' >\"\$1/etc/systemd/system/pbx-web.service\"" \
    --customize-hook='ln -sf /etc/systemd/system/pbx-web.service "$1/etc/systemd/system/multi-user.target.wants/pbx-web.service"' \
    --customize-hook="copy-in $image_files/sip-sink /usr/local/sbin" \
    --customize-hook="copy-in $image_files/sip-send /usr/local/bin" \
    --customize-hook="printf '%s' '$sip' >\"\$1/etc/systemd/system/sip-sink.service\"" \
    --customize-hook='ln -sf /etc/systemd/system/sip-sink.service "$1/etc/systemd/system/multi-user.target.wants/sip-sink.service"' \
    --customize-hook='mkdir -p "$1/etc/asterisk/quenta"' \
    --customize-hook='rm -rf "$1"/var/cache/apt/archives/*.deb "$1"/var/lib/apt/lists/*_Packages' \
    bookworm "$work/rootfs.tar.zst" "deb $mirror bookworm main"

  mkdir -p "$cache"
  mv "$work/meta.tar.gz" "$cache/image-$recipe-meta.tar.gz"
  mv "$work/rootfs.tar.zst" "$cache/image-$recipe-rootfs.tar.zst"
}

step "image"
# An image of an older recipe is replaced.
if lxc image info "$alias_name" >/dev/null 2>&1 &&
  ! lxc image info "$alias_name" | grep -q "test image recipe $recipe "; then
  lxc image delete "$alias_name"
fi
if ! lxc image info "$alias_name" >/dev/null 2>&1; then
  if [ ! -s "$cache/image-$recipe-meta.tar.gz" ] || [ ! -s "$cache/image-$recipe-rootfs.tar.zst" ]; then
    build_image
  fi
  lxc image import "$cache/image-$recipe-meta.tar.gz" "$cache/image-$recipe-rootfs.tar.zst" \
    --alias "$alias_name"
fi
lxc image list "$alias_name" --format csv -c lfs
step "ready"
