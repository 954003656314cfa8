#!/usr/bin/env bash
# tests/setup/lxd-stop.sh [STARTED]
#
# Undoes what a test run did to LXD: deletes the test tiers' containers and,
# when STARTED is the file in which tests/setup/lxd.sh wrote the process id of
# the daemon it started for this run (ZARN_LXD_STARTED) and that daemon still
# runs, stops it and the bridge's dnsmasq. A daemon that was running before
# the run (the demo host's, or one that systemd runs) keeps running with its
# containers. LXD's data (pool, bridge, image) stays for the next run.
set -uo pipefail
started=${1:-}

if ! command -v lxd >/dev/null 2>&1; then
  exit 0
fi

if ! lxd waitready --timeout=3 >/dev/null 2>&1; then
  echo "lxd is not running"
  exit 0
fi

# Test containers only; anything else on the host is not ours.
for name in $(lxc list -c n --format csv </dev/null 2>/dev/null); do
  case "$name" in
    zarnt-* | zarnw-*)
      # LXD refuses for a moment while a failed start's stop runs.
      for _ in 1 2 3 4 5; do
        lxc delete --force "$name" </dev/null && break
        sleep 1
      done
      ;;
  esac
done

pid=$(lxc info </dev/null 2>/dev/null | sed -n 's/^ *server_pid: *//p')
if [ -z "$started" ] || [ ! -s "$started" ] || [ "$(cat "$started")" != "$pid" ]; then
  echo "lxd (pid ${pid:-unknown}) was not started by this run: left running"
  exit 0
fi
rm -f "$started"

# Stops the remaining containers cleanly, then the daemon.
timeout 120 lxd shutdown || true

# The daemon leaves the bridge's dnsmasq running (started without a pid file).
for dnsmasq in $(pgrep -x dnsmasq); do
  if tr '\0' ' ' <"/proc/$dnsmasq/cmdline" 2>/dev/null | grep -q -- '--interface=lxdbr0 '; then
    kill "$dnsmasq" 2>/dev/null || true
  fi
done
for _ in $(seq 1 50); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  echo "lxd did not stop" >&2
  exit 1
fi
echo "lxd stopped"
