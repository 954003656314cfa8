#!/usr/bin/env bash
# Stops what tests/setup/lxd.sh started: the test containers, the LXD daemon
# and the bridge's dnsmasq. LXD's data (pool, bridge, image) stays for the
# next run. Where systemd runs LXD, systemd stops it instead.
set -uo pipefail

if ! command -v lxd >/dev/null 2>&1; then
  exit 0
fi

if lxd waitready --timeout=3 >/dev/null 2>&1; then
  # Test containers only; anything else on the host is not ours.
  for name in $(lxc list -c n --format csv </dev/null 2>/dev/null); do
    case "$name" in
      zarnt-*)
        # LXD refuses for a moment while a failed start's stop runs.
        for _ in 1 2 3 4 5; do
          lxc delete --force "$name" </dev/null && break
          sleep 1
        done
        ;;
    esac
  done
  if [ -d /run/systemd/system ]; then
    systemctl stop lxd.service lxd.socket || true
  else
    # Stops the remaining containers cleanly, then the daemon.
    timeout 120 lxd shutdown || true
  fi
fi

# The daemon leaves the bridge's dnsmasq running (started without a pid file).
for pid in $(pgrep -x dnsmasq); do
  if tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- '--interface=lxdbr0 '; then
    kill "$pid" 2>/dev/null || true
  fi
done
for _ in $(seq 1 50); do
  pgrep -f '^/usr/bin/lxd --group root' >/dev/null || break
  sleep 0.1
done
if pgrep -f '^/usr/bin/lxd --group root' >/dev/null; then
  echo "lxd did not stop" >&2
  exit 1
fi
echo "lxd stopped"
