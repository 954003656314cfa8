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
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=tests/setup/lib/services.sh
. "$top/tests/setup/lib/services.sh"
bin=$(realpath "${1:-$top/build/zarn-lxc}")
tenants=${ZARN_BENCH_TENANTS:-1000}
per_tenant=${ZARN_BENCH_RULES_PER_TENANT:-1000}
runs=${ZARN_BENCH_RUNS:-3}

[ "$(id -u)" = 0 ] || { echo "run as root (mount namespace, private server)" >&2; exit 1; }
[ -x "$bin" ] || { echo "no binary at $bin (build it first)" >&2; exit 1; }

work=$(mktemp -d /tmp/zarn-bench-XXXXXX)
processes=$work/processes
cleanup() {
  end_recorded
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "$work/run-mysqld" "$work/bin"
socket=$work/run-mysqld/mysqld.sock
client=(mariadb --no-defaults -S "$socket")

echo "== private MariaDB in $work"
mariadb_datadir "" "$work/data" "$work/install.log"
mariadb_start "" mariadbd "$work/mariadbd.log" "$socket" --no-defaults --datadir="$work/data" \
  --socket="$socket" --skip-networking --user=root --local-infile=1 \
  --innodb-buffer-pool-size=1G --pid-file="$work/mariadbd.pid"
kamailio_database "" "$socket"

echo "== $tenants tenants, $((tenants * per_tenant)) rules"
# Three domain rows per tenant, as registration writes them.
awk -v n="$tenants" 'BEGIN {
  for (i = 1; i <= n; i++)
    printf "t%d\t%d\nt%d.pbx.example.net\t%d\n10.%d.%d.%d\t%d\n", i, i, i, i, int(i / 65536), int(i / 256) % 256, i % 256, i
}' >"$work/domains.tsv"
"${client[@]}" --local-infile=1 kamailio \
  -e "LOAD DATA LOCAL INFILE '$work/domains.tsv' INTO TABLE domain (domain, did)"
# The operator's file, and the same rules mapped to dialplan rows.
awk -v n="$tenants" -v m="$per_tenant" -v csv="$work/rules.csv" -v tsv="$work/rules.tsv" 'BEGIN {
  print "\"Tenant name\",\"Pattern\"" > csv
  for (i = 1; i <= n; i++)
    for (j = 0; j < m; j++) {
      pattern = sprintf("4%04d%04d*", i, j)
      printf "\"t%d\",\"%s\"\n", i, pattern > csv
      printf "1\t1\t2\t%s\t0\t\t\t%d\n", pattern, i > tsv
    }
}'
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

# The export reads the rows the tool imported.
in_namespace "$bin" did import "$work/rules.csv" >/dev/null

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
