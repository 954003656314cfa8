#!/usr/bin/env bash
# What a backup of a running tenant gives its PBX database: a tenant whose
# container runs the real MariaDB (Debian's mariadb-server, an image built
# here once with mmdebstrap from the mirror apt uses and cached) takes
# transactions without a pause while `zarn-lxc backup` runs; each backup is
# restored under a new name beside it and its database read:
#   sudo bench/backup_db.sh [path/to/zarn-lxc]   (default: build/zarn-lxc)
# Each transaction inserts a batch of 10 rows; the writer prints the batch's
# number when its COMMIT returns, and the host stamps every number and every
# progress line of the backup with the time it arrives. The restored
# database must hold whole batches 1..M and no others (one transaction's
# state), every batch acknowledged before the backup's snapshot began must be
# among them, and MariaDB's log says how it came up (InnoDB's crash
# recovery). ZARN_BENCH_RUNS (3) backups. The tool runs on the private host
# of bench/private_host.sh; the containers (zbk-db*) and the image are
# deleted at the end. Needs mmdebstrap, mariadb-server, kamailio-mysql-modules.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
tool=$(realpath "${1:-$top/build/zarn-lxc}")
runs=${ZARN_BENCH_RUNS:-3}
cache=${ZARN_LXD_CACHE:-/var/cache/zarn-lxc-test}
recipe=1
image=zbk-mariadb
c=zbk-db

[ "$(id -u)" = 0 ] || { echo "run as root (mount namespace, private server)" >&2; exit 1; }
[ -x "$tool" ] || { echo "no binary at $tool (build it first)" >&2; exit 1; }
if [ -z "${ZARN_BENCH_LOCKED:-}" ]; then
  # -o: the daemons this starts do not inherit the lock.
  ZARN_BENCH_LOCKED=1 exec flock -o /tmp/zarn-real-tier.lock "$0" "$@"
fi
# shellcheck source=bench/private_host.sh
. "$top/bench/private_host.sh"

work=$(mktemp -d /var/tmp/zarn-backup-db.XXXXXX)
cleanup() {
  set +e
  local name
  for name in $(lxc list -c n --format csv "^$c" </dev/null); do
    lxc delete --force "$name" </dev/null >/dev/null 2>&1
  done
  lxc image delete "$image" </dev/null >/dev/null 2>&1
  private_host_down "$work"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- the image: the test image's recipe with the real MariaDB ---------------
meta=$cache/bench-mariadb-$recipe-meta.tar.gz
rootfs=$cache/bench-mariadb-$recipe-rootfs.tar.zst
# shellcheck disable=SC2016  # the hooks and the format are expanded by mmdebstrap and apt
if [ ! -s "$meta" ] || [ ! -s "$rootfs" ]; then
  mirror=$(apt-get indextargets --format '$(REPO_URI)' 'Codename: bookworm' 'Identifier: Packages' |
    head -n 1)
  [ -n "$mirror" ] || { echo "no bookworm mirror in apt's sources" >&2; exit 1; }
  echo "== building the MariaDB tenant image (once; cached in $cache)"
  mkdir -p "$cache" "$work/meta/templates"
  printf 'architecture: %s\ncreation_date: %s\nproperties:\n  description: zarn-lxc bench image with MariaDB, recipe %s\n  os: debian\n  release: bookworm\ntemplates:\n  /etc/hostname:\n    when: [create, copy]\n    template: hostname.tpl\n' \
    "$(uname -m)" "$(date +%s)" "$recipe" >"$work/meta/metadata.yaml"
  printf '{{ container.name }}\n' >"$work/meta/templates/hostname.tpl"
  tar -C "$work/meta" -czf "$work/meta.tar.gz" metadata.yaml templates
  mmdebstrap --mode=root --variant=minbase \
    --include=systemd,systemd-sysv,dbus,ifupdown,isc-dhcp-client,iproute2,mariadb-server,mariadb-client \
    --aptopt='Acquire::Check-Valid-Until "false"' \
    --customize-hook='printf "auto eth0\niface eth0 inet dhcp\n" >"$1/etc/network/interfaces.d/eth0"' \
    --customize-hook=': >"$1/etc/machine-id"; rm -f "$1/var/lib/dbus/machine-id"' \
    --customize-hook='for t in apt-daily apt-daily-upgrade; do ln -sf /dev/null "$1/etc/systemd/system/$t.timer"; done' \
    --customize-hook='mkdir -p "$1/etc/asterisk/quenta"' \
    --customize-hook='rm -rf "$1"/var/cache/apt/archives/*.deb "$1"/var/lib/apt/lists/*_Packages' \
    bookworm "$work/rootfs.tar.zst" "deb $mirror bookworm main" >"$work/mmdebstrap.log" 2>&1 ||
    { tail -n 30 "$work/mmdebstrap.log" >&2; exit 1; }
  mv "$work/meta.tar.gz" "$meta"
  mv "$work/rootfs.tar.zst" "$rootfs"
fi
lxc image delete "$image" </dev/null >/dev/null 2>&1 || true
lxc image import "$meta" "$rootfs" --alias "$image" </dev/null >/dev/null

private_host_up "$work"
export TMPDIR=$work

stamp() { perl -MTime::HiRes=time -ne '$| = 1; printf "%.6f %s", time, $_'; }
tool_run() { # log args...
  local log=$1 status=0
  shift
  on_private_host "$tool" "$@" </dev/null 2>&1 | stamp >"$log" || status=$?
  [ "$status" = 0 ] || { echo "zarn-lxc $* failed:" >&2; cat "$log" >&2; return 1; }
}
sql() { # container statements
  lxc exec "$1" -- mariadb -N -B bench -e "$2" </dev/null
}
wait_for_mariadb() { # container
  for _ in $(seq 600); do
    lxc exec "$1" -- mariadb -N -B -e 'SELECT 1' </dev/null >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "MariaDB in $1 never answered" >&2
  return 1
}

echo "== tenant $c"
tool_run "$work/launch.log" launch "$image" "$c" --mem 1GB --hd 4GiB
wait_for_mariadb "$c"
lxc exec "$c" -- mariadb -e "CREATE DATABASE bench; CREATE TABLE bench.t (
  id INT AUTO_INCREMENT PRIMARY KEY, batch INT NOT NULL, k INT NOT NULL, pad CHAR(100) NOT NULL,
  KEY (batch)) ENGINE=InnoDB" </dev/null
echo "   $(lxc exec "$c" -- mariadb -N -B -e "SELECT VERSION(), @@innodb_flush_log_at_trx_commit, @@innodb_doublewrite" </dev/null)" \
  "(version, innodb_flush_log_at_trx_commit, innodb_doublewrite)"
# The writer: one session, one transaction of 10 rows after another, each
# batch's number printed once its COMMIT has returned.
# It runs until the container is deleted at the end.
cat >"$work/writer.sh" <<'EOF'
i=0
while :; do
  i=$((i + 1))
  printf 'START TRANSACTION; INSERT INTO t (batch, k, pad) VALUES '
  for k in 1 2 3 4 5 6 7 8 9; do printf '(%d, %d, "x"), ' $i $k; done
  printf '(%d, 10, "x"); COMMIT; SELECT %d;\n' $i $i
done | mariadb -N -B --unbuffered bench
EOF
lxc file push "$work/writer.sh" "$c/root/writer.sh" </dev/null >/dev/null
lxc exec "$c" -- sh /root/writer.sh </dev/null | stamp >"$work/acks" &
private_record "$work" writer-client $!
sleep 3

for run in $(seq "$runs"); do
  file=$work/backup-$run.tar
  restored=$c-r$run
  tool_run "$work/backup-$run.log" backup "$c" "$file"
  sleep 1
  start=$(awk '/I: taking snapshot/ {print $1; exit}' "$work/backup-$run.log")
  end=$(awk '/I: copying the snapshot/ {print $1; exit}' "$work/backup-$run.log")
  before=$(awk -v t="$start" '$1 < t { b = $2 } END { print b + 0 }' "$work/acks")
  during=$(awk -v s="$start" -v e="$end" '$1 >= s && $1 <= e { n++ } END { print n + 0 }' "$work/acks")
  after=$(awk -v t="$end" '$1 > t { print $2; exit }' "$work/acks")
  rate=$(awk -v s="$start" '$1 >= s - 2 && $1 < s { n++ } END { printf "%.0f", n / 2 }' "$work/acks")

  tool_run "$work/restore-$run.log" restore "$file" "$restored"
  wait_for_mariadb "$restored"
  read -r max rows batches incomplete <<<"$(sql "$restored" "SELECT MAX(batch), COUNT(*),
    COUNT(DISTINCT batch), (SELECT COUNT(*) FROM (SELECT batch FROM t GROUP BY batch
    HAVING COUNT(*) <> 10 OR COUNT(DISTINCT k) <> 10) AS x) FROM t")"
  check=$(sql "$restored" "CHECK TABLE t" | awk '{print $NF}')
  recovery=$(lxc exec "$restored" -- journalctl -b -u mariadb --no-pager </dev/null 2>/dev/null |
    grep -i -o 'InnoDB: .*recover.*' | head -n 3 | paste -sd ';' -)
  echo "== backup $run: snapshot taken in $(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }') s," \
    "the writer at about $rate transactions/s"
  echo "   acknowledged before the snapshot began: batches 1..$before;" \
    "$during acknowledged while it was taken; the first after it returned: $after"
  echo "   restored: batches 1..$max, $batches distinct, $rows rows, $incomplete incomplete batches," \
    "CHECK TABLE $check"
  if [ "$batches" = "$max" ] && [ "$rows" = $((max * 10)) ] && [ "$incomplete" = 0 ] &&
    [ "$max" -ge "$before" ]; then
    echo "   whole transactions only, none lost that was acknowledged before the snapshot" \
      "($((max - before)) more than that)"
  else
    echo "   NOT a committed state: see above"
  fi
  echo "   MariaDB at its start: ${recovery:-no crash recovery logged}"
  tool_run "$work/delete-$run.log" delete "$restored"
  sleep 5  # Kamailio's reload interval
done
