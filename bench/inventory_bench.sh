#!/usr/bin/env bash
# list and check at scale on the real services: the real LXD with N tenant
# containers (default 200, made with `lxc init`, so stopped, except
# ZARN_BENCH_RUNNING of them started), a private MariaDB with Kamailio's
# schema holding their rows and ZARN_BENCH_RULES DID rules shaped like an
# operator's over them (default 1,000,000), a private Kamailio of the
# shipped configuration that has loaded them (-m ZARN_BENCH_SHM MB, default
# 512 plus 600 per million rules), and a private site directory with one
# site per tenant. Measures in the same run (best of ZARN_BENCH_RUNS):
#   zarn-lxc list             against  lxc list --format json
#   zarn-lxc check            against  lxc list --format json
# and the peak resident memory of both. The tool runs in a private mount
# namespace with the private server's socket over /var/run/mysqld,
# Kamailio's control socket over /var/run/kamailio and the site directories
# over Apache's. Takes the real-tier lock; removes its containers at the end.
#
#   sudo bench/inventory_bench.sh [path/to/zarn-lxc]   (default: build/zarn-lxc)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib/bench.sh
. "$top/bench/lib/bench.sh"
bin=$(realpath "${1:-$top/build/zarn-lxc}")
tenants=${ZARN_BENCH_TENANTS:-200}
running=${ZARN_BENCH_RUNNING:-4}
runs=${ZARN_BENCH_RUNS:-5}
rules=${ZARN_BENCH_RULES:-1000000}
shm=${ZARN_BENCH_SHM:-$((512 + rules * 600 / 1000000))}
image=${ZARN_BENCH_IMAGE:-zarn-test}
prefix=zbench

[ "$(id -u)" = 0 ] || { echo "run as root (mount namespace, private server)" >&2; exit 1; }
[ -x "$bin" ] || { echo "no binary at $bin (build it first)" >&2; exit 1; }
if [ -z "${ZARN_BENCH_LOCKED:-}" ]; then
  ZARN_BENCH_LOCKED=1 exec flock /tmp/zarn-real-tier.lock "$0" "$@"
fi
lxc image info "$image" >/dev/null 2>&1 || { echo "no LXD image $image (tests/setup/lxd.sh)" >&2; exit 1; }

# Its containers first; then Kamailio, then MariaDB (children Kamailio left
# behind go too).
bench_before_cleanup() {
  set +e
  for i in $(seq 1 "$tenants"); do echo "$prefix$i"; done |
    xargs -P 4 -n 16 lxc delete --force >/dev/null 2>&1
}
bench_work /tmp/zarn-inv-bench-XXXXXX
mkdir -p "$work/run-kamailio" "$work/available" "$work/enabled"

echo "== private MariaDB and Kamailio in $work"
bench_mariadb 512M

echo "== $tenants containers ($running running) and their records, $rules DID rules"
fqdn=$(hostname -f)
for i in $(seq 1 "$tenants"); do echo "$prefix$i"; done >"$work/names"
xargs -P 2 -I{} lxc init "$image" {} -c limits.memory=256MiB >/dev/null <"$work/names"
for i in $(seq 1 "$running"); do lxc start "$prefix$i"; done
# Rows, sites and rules as the tool writes them; the addresses of stopped
# tenants are made up (their rows name one). The rules are shaped like an
# operator's (bench/did_bench.sh's ZARN_BENCH_SHAPE=operator): 97 % exact
# 12-digit numbers in runs of 10-100 for one tenant, 3 % DIGITS* prefixes,
# 0.1 % globs, tenants at random, in random order.
awk -v n="$tenants" -v f="$fqdn" -v p="$prefix" -v w="$work" 'BEGIN {
  for (i = 1; i <= n; i++) {
    ip = sprintf("10.200.%d.%d", int(i / 250), i % 250 + 1)
    printf "%s%d\t%d\n%s%d.%s\t%d\n%s\t%d\n", p, i, i, p, i, f, i, ip, i > w "/domain.tsv"
    printf "%d\tsetid\t0\t%d\n", i, i > w "/attrs.tsv"
    printf "%d\tsip:%s:5060\t1\t%s%d default\n", i, ip, p, i > w "/dispatcher.tsv"
  }
}'
operator_rules "$rules" "$tenants" 4930 49 49 |
  awk -F'\t' '{ printf "1\t1\t2\t%s\t0\t\t\t%d\n", $2, $1 }' >"$work/dialplan.tsv"
"${client[@]}" --local-infile=1 kamailio -e "
  LOAD DATA LOCAL INFILE '$work/domain.tsv' INTO TABLE domain (domain, did);
  LOAD DATA LOCAL INFILE '$work/attrs.tsv' INTO TABLE domain_attrs (did, name, type, value);
  LOAD DATA LOCAL INFILE '$work/dispatcher.tsv' INTO TABLE dispatcher (setid, destination, priority, description);
  LOAD DATA LOCAL INFILE '$work/dialplan.tsv' INTO TABLE dialplan (dpid, pr, match_op, match_exp, match_len, subst_exp, repl_exp, attrs);"
for i in $(seq 1 "$tenants"); do
  printf '<VirtualHost *:443>\n\tServerName %s%d.%s\n</VirtualHost>\n' "$prefix" "$i" "$fqdn" \
    >"$work/available/container-$prefix$i.conf"
  ln -s "../sites-available/container-$prefix$i.conf" "$work/enabled/"
done
cp "$top/scripts/000-default-https.conf" "$work/available/"
ln -s ../sites-available/000-default-https.conf "$work/enabled/"

# The shipped configuration (route DID_LOOKUP: the hash of exact numbers,
# the tree of prefixes, the residual dialplan, each loaded from its view),
# the hash sized to the table.
bits=10
while [ $((1 << bits)) -lt "$rules" ] && [ "$bits" -lt 31 ]; do bits=$((bits + 1)); done
kamailio_proxy_cfg --log-stderr --children 1 --listen udp:127.0.0.78:5099 --did-hash-size "$bits" \
  --ctl "unix:$work/run-kamailio/kamailio_ctl" >"$work/kamailio.cfg"
MYSQL_UNIX_PORT=$socket spawn "" kamailio "$work/kamailio.log" kamailio -f "$work/kamailio.cfg" \
  -DD -E -m "$shm" -M 8 -P "$work/kamailio.pid"
# A million rules load in 4 to 15 s before the control socket answers.
kamailio_wait "" "$work/run-kamailio/kamailio_ctl" "$spawned" "$work/kamailio.log" 180

in_namespace() {
  unshare --mount --propagation private -- /bin/sh -c '
    mount --bind "$1/run-mysqld" /var/run/mysqld
    mkdir -p /var/run/kamailio && mount --bind "$1/run-kamailio" /var/run/kamailio
    mount --bind "$1/available" /etc/apache2/sites-available
    mount --bind "$1/enabled" /etc/apache2/sites-enabled
    shift
    exec "$@"' sh "$work" "$@"
}
seconds() { awk -F': ' '/Elapsed \(wall clock\)/ {
  n = split($2, p, ":"); s = 0; for (k = 1; k <= n; k++) s = s * 60 + p[k]; print s }' "$1"; }
peak_kb() { awk -F': ' '/Maximum resident set size/ {print $2}' "$1"; }
best() { sort -g | head -n 1; }

# The tool must see every tenant before anything is timed, and the check
# must find Kamailio serving every tenant's rules.
in_namespace "$bin" list >"$work/list.out"
[ "$(grep -c "^$prefix" "$work/list.out")" = "$tenants" ] || {
  echo "list shows $(grep -c "^$prefix" "$work/list.out") of $tenants tenants" >&2; cat "$work/list.out" >&2; exit 1; }
in_namespace "$bin" check --format json >"$work/check.json" || true
if grep -q '"service": "kamailio"' "$work/check.json"; then
  echo "check finds rules Kamailio does not serve:" >&2
  grep -A2 '"service": "kamailio"' "$work/check.json" | head -20 >&2
  exit 1
fi
echo "rules in the database: $("${client[@]}" -N kamailio -e 'SELECT COUNT(*) FROM dialplan')"

echo "== list and check against lxc list --format json ($runs runs each, best time counts)"
: >"$work/lxd.times"; : >"$work/list.times"; : >"$work/check.times"
: >"$work/list.rss"; : >"$work/check.rss"
for _ in $(seq 1 "$runs"); do
  /usr/bin/time -v -o "$work/time.txt" lxc list --format json >/dev/null
  seconds "$work/time.txt" >>"$work/lxd.times"
  in_namespace /usr/bin/time -v -o "$work/time.txt" "$bin" list >/dev/null
  seconds "$work/time.txt" >>"$work/list.times"
  peak_kb "$work/time.txt" >>"$work/list.rss"
  in_namespace /usr/bin/time -v -o "$work/time.txt" "$bin" check >/dev/null || true
  seconds "$work/time.txt" >>"$work/check.times"
  peak_kb "$work/time.txt" >>"$work/check.rss"
done
lxd_s=$(best <"$work/lxd.times")
list_s=$(best <"$work/list.times")
check_s=$(best <"$work/check.times")
list_rss_kb=$(sort -g "$work/list.rss" | tail -n 1)
rss_kb=$(sort -g "$work/check.rss" | tail -n 1)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo
echo "tenants: $tenants ($running running), DID rules: $rules, containers LXD lists: $(lxc list -c n --format csv | wc -l)"
echo "lxc list --format json: ${lxd_s} s"
echo "zarn-lxc list:          ${list_s} s  (ratio $(ratio "$list_s" "$lxd_s"))"
echo "zarn-lxc check:         ${check_s} s  (ratio $(ratio "$check_s" "$lxd_s"))"
echo "list peak RSS:          $((list_rss_kb / 1024)) MiB"
echo "check peak RSS:         $((rss_kb / 1024)) MiB"
echo "all times (s): lxd $(tr '\n' ' ' <"$work/lxd.times")| list $(tr '\n' ' ' <"$work/list.times")| check $(tr '\n' ' ' <"$work/check.times")"
