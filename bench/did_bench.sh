#!/usr/bin/env bash
# DID routing table at scale: 1,000,000 rules over 1,000 tenants on a private
# MariaDB with Kamailio's schema. Measures, on the same server in the same
# run:
#   did import FILE   against  LOAD DATA LOCAL INFILE of the same rows
#   did export FILE   against  mariadb -e 'SELECT attrs, match_exp FROM dialplan' > FILE
# and prints both ratios and the export's peak resident memory. The tool runs
# in a private mount namespace with the private server's socket bound over
# /var/run/mysqld, a stand-in lxc listing the tenants and a stand-in kamcmd
# (Kamailio's own reload time is not part of the measurement).
#
#   sudo bench/did_bench.sh [path/to/zarn-lxc]   (default: build/zarn-lxc)
#
# ZARN_BENCH_SHAPE=operator writes rules shaped like an operator's instead
# (97 % exact 12-digit numbers, 3 % DIGITS* prefixes, 0.1 % globs, each
# with a random tenant, in random order), and ZARN_BENCH_KAMAILIO=1 then
# also starts a private Kamailio from the shipped configuration on the
# imported rows and times one more `did import` whose reload is that
# Kamailio's (its start, each DID structure's reload, and its shared memory
# in use and at its peak; ZARN_BENCH_KAMAILIO_ARGS adds arguments, e.g.
# "-x tlsf" for another memory manager). ZARN_BENCH_EXPORT=0 leaves the export out;
# ZARN_BENCH_POOL is the server's buffer pool (default 1G).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib/bench.sh
. "$top/bench/lib/bench.sh"
bin=$(realpath "${1:-$top/build/zarn-lxc}")
tenants=${ZARN_BENCH_TENANTS:-1000}
per_tenant=${ZARN_BENCH_RULES_PER_TENANT:-1000}
runs=${ZARN_BENCH_RUNS:-3}
shape=${ZARN_BENCH_SHAPE:-prefixes}
with_kamailio=${ZARN_BENCH_KAMAILIO:-0}
with_export=${ZARN_BENCH_EXPORT:-1}
pool=${ZARN_BENCH_POOL:-1G}

[ "$(id -u)" = 0 ] || { echo "run as root (mount namespace, private server)" >&2; exit 1; }
[ -x "$bin" ] || { echo "no binary at $bin (build it first)" >&2; exit 1; }

bench_work /tmp/zarn-bench-XXXXXX
mkdir -p "$work/bin"

echo "== private MariaDB in $work"
bench_mariadb "$pool"

echo "== $tenants tenants, $((tenants * per_tenant)) rules"
# Three domain rows per tenant, as registration writes them.
awk -v n="$tenants" 'BEGIN {
  for (i = 1; i <= n; i++)
    printf "t%d\t%d\nt%d.pbx.example.net\t%d\n10.%d.%d.%d\t%d\n", i, i, i, i, int(i / 65536), int(i / 256) % 256, i % 256, i
}' >"$work/domains.tsv"
"${client[@]}" --local-infile=1 kamailio \
  -e "LOAD DATA LOCAL INFILE '$work/domains.tsv' INTO TABLE domain (domain, did)"
# The operator's file, and the same rules mapped to dialplan rows.
if [ "$shape" = operator ]; then
  operator_rules "$((tenants * per_tenant))" "$tenants" 4930 49 49 |
    awk -F'\t' -v csv="$work/rules.csv" -v tsv="$work/rules.tsv" '
      BEGIN { print "\"Tenant name\",\"Pattern\"" > csv }
      {
        printf "\"t%d\",\"%s\"\n", $1, $2 > csv
        printf "1\t1\t2\t%s\t0\t\t\t%d\n", $2, $1 > tsv
      }'
else
  awk -v n="$tenants" -v m="$per_tenant" -v csv="$work/rules.csv" -v tsv="$work/rules.tsv" 'BEGIN {
    print "\"Tenant name\",\"Pattern\"" > csv
    for (i = 1; i <= n; i++)
      for (j = 0; j < m; j++) {
        pattern = sprintf("4%04d%04d*", i, j)
        printf "\"t%d\",\"%s\"\n", i, pattern > csv
        printf "1\t1\t2\t%s\t0\t\t\t%d\n", pattern, i > tsv
      }
  }'
fi
for i in $(seq 1 "$tenants"); do echo "t$i"; done >"$work/containers"
cat >"$work/bin/lxc" <<EOS
#!/bin/sh
cat '$work/containers'
EOS
cat >"$work/bin/kamcmd" <<'EOS'
#!/bin/sh
[ "$1" = dispatcher.reload ] && echo 'Ok. Dispatcher successfully reloaded.'
exit 0
EOS
chmod 755 "$work/bin/lxc" "$work/bin/kamcmd"

# Runs a command in a private mount namespace set up for the tool.
in_namespace() {
  unshare --mount --propagation private -- /bin/sh -c '
    mount --bind "$1/run-mysqld" /var/run/mysqld
    mount --bind "$1/bin/lxc" /usr/bin/lxc
    mount --bind "$1/bin/kamcmd" /usr/sbin/kamcmd
    shift
    exec "$@"' sh "$work" "$@"
}
seconds() { awk -F': ' '/Elapsed \(wall clock\)/ {
  n = split($2, p, ":"); s = 0; for (k = 1; k <= n; k++) s = s * 60 + p[k]; print s }' "$1"; }
cpu() { awk -F': ' '/User time|System time/ { s += $2 } END { print s }' "$1"; }
peak_kb() { awk -F': ' '/Maximum resident set size/ {print $2}' "$1"; }
best() { sort -g | head -n 1; }
empty_table() { "${client[@]}" kamailio -e 'TRUNCATE TABLE dialplan'; }

echo "== import ($runs runs each, best time counts)"
: >"$work/import.times"
: >"$work/import.cpu"
: >"$work/load.times"
for _ in $(seq 1 "$runs"); do
  empty_table
  in_namespace /usr/bin/time -v -o "$work/time.txt" "$bin" did import "$work/rules.csv" \
    >"$work/import.out"
  seconds "$work/time.txt" >>"$work/import.times"
  cpu "$work/time.txt" >>"$work/import.cpu"
  grep -qx "Imported $((tenants * per_tenant)) records" "$work/import.out" || {
    echo "import failed: $(cat "$work/import.out")" >&2
    exit 1
  }
  empty_table
  /usr/bin/time -v -o "$work/time.txt" "${client[@]}" --local-infile=1 kamailio \
    -e "LOAD DATA LOCAL INFILE '$work/rules.tsv' INTO TABLE dialplan (dpid, pr, match_op, match_exp, match_len, subst_exp, repl_exp, attrs)"
  seconds "$work/time.txt" >>"$work/load.times"
done
import_s=$(best <"$work/import.times")
import_cpu=$(best <"$work/import.cpu")
load_s=$(best <"$work/load.times")

# The rows the tool imported, for the export and Kamailio.
in_namespace "$bin" did import "$work/rules.csv" >/dev/null

if [ "$with_kamailio" = 1 ]; then
  rules=$((tenants * per_tenant))
  ctl=$work/run-kamailio/kamailio_ctl
  mkdir -p "$work/run-kamailio"
  mount_point "$work" /var/run/kamailio
  # Kamailio's database client finds the private server through this.
  export MYSQL_UNIX_PORT=$socket
  bits=10
  while [ $((1 << bits)) -lt "$rules" ] && [ "$bits" -lt 31 ]; do bits=$((bits + 1)); done
  shm=${ZARN_BENCH_SHM:-$((512 + rules * 600 / 1000000))}
  start_anchor "$work" sip
  kamailio_proxy_cfg --log-stderr --children 4 --did-hash-size "$bits" --ctl "unix:$ctl" \
    --listen udp:127.0.0.1:5060 --modparam 'modparam("dialplan", "reload_delta", 0)' \
    >"$work/kamailio.cfg"
  kamailio_check "$SIP_PID" "$work/kamailio.cfg" "$work/kamailio-check.log"
  shm_mb() { # field of core.shmmem in MB
    kamcmd -s "unixs:$ctl" core.shmmem | awk -v f="$1:" '$1 == f { printf "%.0f", $2 / 1048576 }'
  }
  since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }
  echo "== Kamailio on $rules rules (-m $shm, hash 2^$bits slots)"
  began=$(date +%s.%N)
  spawn "$SIP_PID" kamailio "$work/kamailio.log" \
    kamailio -f "$work/kamailio.cfg" -DD -E -m "$shm" -M 64 -P "$work/kamailio.pid" \
    ${ZARN_BENCH_KAMAILIO_ARGS:-}
  kamailio_wait "$SIP_PID" "$ctl" "$spawned" "$work/kamailio.log" 900
  kam_start=$(since "$began")
  kam_used=$(shm_mb used)
  hash_n=$(kamcmd -s "unixs:$ctl" htable.stats | awk '$1 == "name:" { n = $2 } n == "did" && $1 == "all:" { print $2; exit }')
  tree_n=$(kamcmd -s "unixs:$ctl" mtree.summary did_prefix | awk '$1 == "nritems:" { print $2 }')
  # One more import, reloaded by that Kamailio through the tool's own
  # rounds: the tool with kamcmd's default socket bound to it.
  kam_namespace() {
    # shellcheck disable=SC2016
    unshare --mount --propagation private -- /bin/sh -c '
      mount --bind "$1/run-mysqld" /var/run/mysqld
      mount --bind "$1/run-kamailio" /var/run/kamailio
      mount --bind "$1/bin/lxc" /usr/bin/lxc
      shift
      exec "$@"' sh "$work" "$@"
  }
  empty_table
  sleep 6 # the tool's reload interval after the last round (5 s) has passed
  kam_namespace /usr/bin/time -v -o "$work/time.txt" "$bin" did import "$work/rules.csv" \
    >"$work/import-kamailio.out"
  kam_import_s=$(seconds "$work/time.txt")
  steps=""
  for step in dialplan.reload "htable.reload did" "mtree.reload did_prefix"; do
    began=$(date +%s.%N)
    # shellcheck disable=SC2086
    reply=$(kamcmd -s "unixs:$ctl" $step)
    case $reply in error:*) echo "$step: $reply" >&2 ;; esac
    steps="$steps $step $(since "$began") s;"
    sleep 0.2
  done
  kam_after=$(shm_mb used)
  kam_peak=$(shm_mb max_used)
  end_recorded kamailio
fi

[ "$with_export" = 1 ] || {
  echo
  printf 'import:  did import %6.2f s   LOAD DATA LOCAL INFILE %6.2f s   ratio %.2f\n' \
    "$import_s" "$load_s" "$(awk -v a="$import_s" -v b="$load_s" 'BEGIN {print a / b}')"
  printf '         (the tool itself used %.2f s of CPU)\n' "$import_cpu"
  if [ "$with_kamailio" = 1 ]; then
    printf 'kamailio: start %s s; hash %s numbers, tree %s prefixes; import with its reload %.2f s (%s)\n' \
      "$kam_start" "$hash_n" "$tree_n" "$kam_import_s" "$(tr '\n' ' ' <"$work/import-kamailio.out")"
    printf '          reloads by hand:%s\n' "$steps"
    printf '          shared memory used after start %s MB, after the reloads %s MB, peak %s MB\n' \
      "$kam_used" "$kam_after" "$kam_peak"
  fi
  exit 0
}

echo "== export ($runs runs each, best time counts)"
: >"$work/export.times"
: >"$work/scan.times"
: >"$work/export.rss"
for _ in $(seq 1 "$runs"); do
  rm -f "$work/export.csv"
  in_namespace /usr/bin/time -v -o "$work/time.txt" "$bin" did export "$work/export.csv"
  seconds "$work/time.txt" >>"$work/export.times"
  peak_kb "$work/time.txt" >>"$work/export.rss"
  /usr/bin/time -v -o "$work/time.txt" /bin/sh -c \
    "mariadb --no-defaults -S '$socket' kamailio -e 'SELECT attrs, match_exp FROM dialplan' > '$work/scan.tsv'"
  seconds "$work/time.txt" >>"$work/scan.times"
done
export_s=$(best <"$work/export.times")
scan_s=$(best <"$work/scan.times")
rss_kb=$(sort -n "$work/export.rss" | tail -n 1)

# The export holds what the server's join gives (hash join, to keep it quick),
# each rule once under its container.
"${client[@]}" -N kamailio -e "SET SESSION join_cache_level = 4;
  SELECT dm.domain, dp.match_exp FROM dialplan AS dp LEFT JOIN domain AS dm ON dp.attrs = dm.did" |
  awk -F'\t' 'NR == FNR { keep[$1] = 1; next } ($1 in keep) { printf "\"%s\",\"%s\"\n", $1, $2 }' \
    "$work/containers" - | sort >"$work/expected.sorted"
tail -n +2 "$work/export.csv" | sort >"$work/export.sorted"
if cmp -s "$work/expected.sorted" "$work/export.sorted" &&
  [ "$(head -n 1 "$work/export.csv")" = '"Tenant name","Pattern"' ]; then
  same=yes
else
  same=NO
fi

echo
printf 'import:  did import %6.2f s   LOAD DATA LOCAL INFILE %6.2f s   ratio %.2f (goal <= 1.3)\n' \
  "$import_s" "$load_s" "$(awk -v a="$import_s" -v b="$load_s" 'BEGIN {print a / b}')"
printf '         (the tool itself used %.2f s of CPU)\n' "$import_cpu"
printf 'export:  did export %6.2f s   bare SELECT to a file  %6.2f s   ratio %.2f (goal <= 1.5)\n' \
  "$export_s" "$scan_s" "$(awk -v a="$export_s" -v b="$scan_s" 'BEGIN {print a / b}')"
printf 'export peak resident memory: %d MiB; same rules as the server'"'"'s join: %s\n' \
  "$((rss_kb / 1024))" "$same"
