#!/bin/sh
# backup against LXD's own export on the host's real LXD, in the same run:
#   sudo bench/backup_bench.sh IMAGE [path/to/zarn-lxc]   (default: build/zarn-lxc)
# Launches a throw-away container from IMAGE, writes ZARN_BENCH_MB (100) MiB
# of random data into it (so that compression does not hide the size), and
# measures, ZARN_BENCH_RUNS (2) times each, with the container running:
#   - bare "lxc export C FILE --instance-only" (the running file system),
#   - the same export from a copy of a snapshot (what backup does),
#   - "zarn-lxc backup C FILE" (peak resident memory by /usr/bin/time),
# then, stopped, "lxc import" + "lxc start" of the bare export (the LXD part
# of a restore). backup only reads the host's Kamailio database; nothing of
# the host's services changes. The container is deleted at the end.
set -u
image=${1:?usage: backup_bench.sh IMAGE [zarn-lxc]}
tool=${2:-build/zarn-lxc}
runs=${ZARN_BENCH_RUNS:-2}
mb=${ZARN_BENCH_MB:-100}
c=bkbench$$
dir=$(mktemp -d /var/tmp/zarn-backup-bench.XXXXXX)
trap 'lxc delete --force $c </dev/null >/dev/null 2>&1; lxc delete --force ${c}r </dev/null >/dev/null 2>&1; rm -rf "$dir"' EXIT
now() { date +%s.%N; }
lxc launch "$image" $c </dev/null >/dev/null 2>&1 || { echo "launch failed" >&2; exit 1; }
sleep 8
lxc exec $c -- sh -c "head -c $((mb * 1048576)) /dev/urandom > /var/lib/bench.bin" </dev/null
i=0
while [ $i -lt "$runs" ]; do
  i=$((i + 1))
  rm -f "$dir"/*
  s=$(now); lxc export $c "$dir/bare.tar.gz" --instance-only </dev/null >/dev/null 2>&1; e=$(now)
  echo "bare export         $(echo "$e - $s" | bc) s  $(stat -c %s "$dir/bare.tar.gz") bytes"
  s=$(now)
  lxc snapshot $c s1 </dev/null && lxc copy $c/s1 ${c}c </dev/null &&
    lxc export ${c}c "$dir/copy.tar.gz" --instance-only </dev/null >/dev/null 2>&1
  lxc delete ${c}c </dev/null; lxc delete $c/s1 </dev/null
  e=$(now)
  echo "snapshot+copy+export $(echo "$e - $s" | bc) s  $(stat -c %s "$dir/copy.tar.gz") bytes"
  s=$(now); /usr/bin/time -f "%M" -o "$dir/rss" "$tool" backup $c "$dir/tool.tar" >/dev/null 2>&1
  e=$(now)
  echo "zarn-lxc backup     $(echo "$e - $s" | bc) s  $(stat -c %s "$dir/tool.tar") bytes  peak RSS $(cat "$dir/rss") KiB"
done
lxc stop $c </dev/null
s=$(now); lxc import "$dir/bare.tar.gz" ${c}r </dev/null >/dev/null 2>&1; lxc start ${c}r </dev/null; e=$(now)
echo "lxc import + start  $(echo "$e - $s" | bc) s"
