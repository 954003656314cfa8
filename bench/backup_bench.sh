#!/usr/bin/env bash
# backup and restore against LXD's own export and import, on the host's real
# LXD, in the same run:
#   sudo bench/backup_bench.sh [IMAGE [path/to/zarn-lxc]]   (zarn-test, build/zarn-lxc)
# For each size in ZARN_BENCH_MB (MiB of random data put into the container,
# so that compression does not hide it; default "100 400") a throw-away
# tenant is launched with the tool and measured ZARN_BENCH_RUNS (3) times,
# the two sides of each pair taking turns at going first:
#   running:  bare "lxc export C FILE --instance-only"
#             against "zarn-lxc backup C FILE" (time, file size, peak RSS);
#   deleted:  bare "lxc import" + "lxc start" + the wait for its address +
#             "zarn-lxc config" (what launch does after its start)
#             against "zarn-lxc restore FILE" (time, peak RSS).
# The tool runs on a private host (bench/private_host.sh: its own MariaDB
# with Kamailio's schema, Kamailio, site directory, no Apache reload); the
# host's own services are not touched. Every container is named zbk-*, and
# deleted at the end. Needs mariadb-server, kamailio-mysql-modules, time.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
image=${1:-zarn-test}
tool=$(realpath "${2:-$top/build/zarn-lxc}")
runs=${ZARN_BENCH_RUNS:-3}
sizes=${ZARN_BENCH_MB:-100 400}
prefix=zbk-

[ "$(id -u)" = 0 ] || { echo "run as root (mount namespace, private server)" >&2; exit 1; }
[ -x "$tool" ] || { echo "no binary at $tool (build it first)" >&2; exit 1; }
if [ -z "${ZARN_BENCH_LOCKED:-}" ]; then
  # -o: the daemons this starts do not inherit the lock.
  ZARN_BENCH_LOCKED=1 exec flock -o /tmp/zarn-real-tier.lock "$0" "$@"
fi
lxc image info "$image" >/dev/null 2>&1 || { echo "no LXD image $image (tests/setup/lxd.sh)" >&2; exit 1; }
# shellcheck source=bench/private_host.sh
. "$top/bench/private_host.sh"

# On disk, beside where backups would go: exports of this size.
work=$(mktemp -d /var/tmp/zarn-backup-bench.XXXXXX)
cleanup() {
  set +e
  local name
  for name in $(lxc list -c n --format csv "^$prefix" </dev/null); do
    lxc delete --force "$name" </dev/null >/dev/null 2>&1
  done
  private_host_down "$work"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
private_host_up "$work"
export TMPDIR=$work

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f\n", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# The tool on the private host; wall time and peak RSS (KiB) into WORK/time,
# its progress lines with their time into WORK/NAME.log.
tool_run() { # log-name args...
  local log=$work/$1.log status=0
  shift
  echo "$(now) start" >"$log"
  on_private_host /usr/bin/time -f '%e %M' -o "$work/time" "$tool" "$@" </dev/null 2>&1 |
    while IFS= read -r line; do printf '%s %s\n' "$(now)" "$line"; done >>"$log" || status=$?
  [ "$status" = 0 ] || { echo "zarn-lxc $* failed:" >&2; cat "$log" >&2; return 1; }
}
quiet() { "$@" </dev/null >/dev/null; }
wait_for_address() { # name
  for _ in $(seq 600); do
    [ -n "$(lxc list -c 4 --format csv "^$1\$" </dev/null)" ] && return 0
    sleep 0.1
  done
  echo "$1 never got an address" >&2
  return 1
}
# Kamailio refuses a dispatcher or dialplan reload within 5 s of the last
# one: the untimed step before a timed one waits that out, so that neither
# side of a pair pays for the other.
settle() { sleep 5; }

echo "machine: $(nproc) CPUs, $(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo)," \
  "LXD $(lxc version </dev/null | sed -n 's/^Server version: //p'), pool driver" \
  "$(lxc storage show default </dev/null | sed -n 's/^driver: //p'), load $(cut -d' ' -f1-3 /proc/loadavg)"
for mb in $sizes; do
  c=$prefix$mb
  echo "== $c: $mb MiB of random data, $runs runs"
  tool_run launch launch "$image" "$c" --mem 512MB --hd 4GiB
  lxc exec "$c" -- sh -c "head -c $((mb * 1048576)) /dev/urandom >/var/lib/bench.bin && sync" </dev/null
  : >"$work/export.s"; : >"$work/backup.s"; : >"$work/import.s"; : >"$work/restore.s"
  : >"$work/pairs-backup"; : >"$work/pairs-restore"
  for run in $(seq "$runs"); do
    for side in $( ((run % 2)) && echo "export backup" || echo "backup export"); do
      rm -f "$work/$side.file"
      if [ "$side" = export ]; then
        s=$(now)
        quiet lxc export "$c" "$work/export.file" --instance-only
        elapsed "$s" "$(now)" >>"$work/export.s"
      else
        tool_run backup backup "$c" "$work/backup.file"
        read -r seconds backup_kb <"$work/time"
        echo "$seconds" >>"$work/backup.s"
      fi
    done
    echo "$(tail -n 1 "$work/backup.s") $(tail -n 1 "$work/export.s")" >>"$work/pairs-backup"
  done
  export_size=$(stat -c %s "$work/export.file")
  backup_size=$(stat -c %s "$work/backup.file")
  # What the backup holds of LXD's export, byte for byte.
  inner_size=$(tar -tvf "$work/backup.file" container.tar.gz | awk '{print $3}')

  tool_run delete delete "$c"
  settle
  for run in $(seq "$runs"); do
    for side in $( ((run % 2)) && echo "import restore" || echo "restore import"); do
      if [ "$side" = import ]; then
        s=$(now)
        quiet lxc import "$work/export.file" "$c"
        imported=$(now)
        quiet lxc start "$c"
        started=$(now)
        wait_for_address "$c"
        addressed=$(now)
        tool_run config config "$c"
        e=$(now)
        elapsed "$s" "$e" >>"$work/import.s"
        echo "   bare: import $(elapsed "$s" "$imported") s, start $(elapsed "$imported" "$started") s," \
          "address $(elapsed "$started" "$addressed") s, config $(elapsed "$addressed" "$e") s"
      else
        tool_run restore restore "$work/backup.file"
        read -r seconds restore_kb <"$work/time"
        echo "$seconds" >>"$work/restore.s"
      fi
      tool_run delete delete "$c"
      settle
    done
    echo "$(tail -n 1 "$work/restore.s") $(tail -n 1 "$work/import.s")" >>"$work/pairs-restore"
  done

  pair_ratios() { awk '{ printf "%.3f\n", $1 / $2 }' "$1"; }
  echo "   lxc export (running):          $(tr '\n' ' ' <"$work/export.s")s"
  echo "   zarn-lxc backup:               $(tr '\n' ' ' <"$work/backup.s")s  peak RSS $((backup_kb / 1024)) MiB"
  echo "   backup / export, median of pairs: $(pair_ratios "$work/pairs-backup" | median)" \
    "(pairs: $(pair_ratios "$work/pairs-backup" | tr '\n' ' '))"
  echo "   file: $backup_size bytes, LXD's export $export_size bytes, inside the backup $inner_size:" \
    "$(ratio "$backup_size" "$export_size") of LXD's export"
  echo "   import + start + config:       $(tr '\n' ' ' <"$work/import.s")s"
  echo "   zarn-lxc restore:              $(tr '\n' ' ' <"$work/restore.s")s  peak RSS $((restore_kb / 1024)) MiB"
  echo "   restore / bare, median of pairs: $(pair_ratios "$work/pairs-restore" | median)" \
    "(pairs: $(pair_ratios "$work/pairs-restore" | tr '\n' ' '))"
  for step in backup restore; do
    echo "   the last $step, step by step (seconds since its start):"
    awk 'NR == 1 { t0 = $1 } { $1 = sprintf("%7.2f", $1 - t0); print "     " $0 }' "$work/$step.log"
  done
done
