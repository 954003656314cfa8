#!/usr/bin/env bash
# Kamailio's shared memory for the DID routing table. For each rule count,
# fills the dialplan table of a private MariaDB (Kamailio's schema) with rules
# of the shape `did import` writes, starts a private Kamailio on it and
# reports:
#   - shared memory in use once the rules are loaded (core.shmmem real_used);
#   - the peak through two `dialplan.reload`s (max_used): a reload builds the
#     new table beside the old one, so the peak holds two copies;
#   - the smallest -m (MB) with which Kamailio starts and survives both
#     reloads with every rule still in service (binary search);
#   - the load and reload times;
# then fits the peak and the smallest -m each to a fixed base plus MB per
# 100,000 rules.
#
#   sudo bench/kamailio_shm.sh [COUNT...]   (default: 0 100000 200000 500000 1000000)
#
# Kamailio listens on udp:127.0.0.77:5099 with its own control socket and
# runtime directory under /tmp, so a Kamailio already on the machine is left
# alone; the MariaDB server has no network at all. Both are stopped by PID at
# exit. ZARN_SHM_STEP is the search's precision in MB (default 8);
# ZARN_SHM_SEARCH=0 skips the search and reports the peaks only.
set -euo pipefail
# shellcheck source=bench/lib/bench.sh
. "$(cd "$(dirname "$0")/.." && pwd)/bench/lib/bench.sh"

counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(0 100000 200000 500000 1000000)
step=${ZARN_SHM_STEP:-8}
search=${ZARN_SHM_SEARCH:-1}
sip=udp:127.0.0.77:5099

[ "$(id -u)" = 0 ] || { echo "run as root (private servers)" >&2; exit 1; }
for tool in mariadb-install-db mariadbd mariadb kamailio kamcmd; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
[ -r /usr/share/kamailio/mysql/dialplan-create.sql ] ||
  { echo "Kamailio's schema is missing (package kamailio-mysql-modules)" >&2; exit 1; }
max=0
for n in "${counts[@]}"; do
  [[ "$n" =~ ^[0-9]+$ ]] || { echo "not a rule count: $n" >&2; exit 1; }
  [ "$n" -le 10000000 ] || { echo "at most 10,000,000 rules (the pattern has 7 digits)" >&2; exit 1; }
  [ "$n" -gt "$max" ] && max=$n
done

bench_work /tmp/zarn-shm-XXXXXX
kam=

# The trial's Kamailio, and any child it left behind (end_process).
stop_kamailio() {
  [ -n "$kam" ] || return 0
  end_recorded kamailio
  wait "$kam" 2>/dev/null || true
  kam=
  rm -f "$work/run/kamailio_ctl"
}
mkdir -p "$work/run"
kamcmd=(kamcmd -s "unixs:$work/run/kamailio_ctl")

echo "== private MariaDB in $work"
bench_mariadb 512M

# The rules `did import` writes: dialplan 1, priority 1, shell-style match,
# match length 0, no substitution, the tenant did in attrs. Patterns are
# blocks of ten UK numbers ("4420755501*" has the same length); the rules are
# spread over 1,000 tenants.
awk -v n="$max" 'BEGIN {
  for (i = 0; i < n; i++) printf "1\t1\t2\t442%07d*\t0\t\t\t%d\n", i, i % 1000 + 1
}' >"$work/rules.tsv"

# The modules and processes of the demo host's Kamailio (its configuration,
# rules matched by dialplan alone), so that the base is the one a host pays;
# no reload rate limit, so that two reloads follow at once.
kamailio_proxy_cfg --routing dialplan --log-stderr --listen "$sip" --ctl "unix:$work/run/kamailio_ctl" \
  --modparam 'modparam("dialplan", "reload_delta", 0)' >"$work/kamailio.cfg"
kamailio -c -f "$work/kamailio.cfg" >"$work/check.log" 2>&1 ||
  { cat "$work/check.log" >&2; exit 1; }

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
shm() { "${kamcmd[@]}" core.shmmem | awk -v k="$1" '$1 == k ":" { print $2 }'; }
mb() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }

# The last rule of n answers its number with its tenant did.
rules_in_service() {
  local n=$1
  [ "$n" -gt 0 ] || return 0
  local number
  number=$(printf '442%07d5' $((n - 1)))
  "${kamcmd[@]}" dialplan.translate 1 "s:$number" 2>&1 |
    grep -q "Attributes: $(((n - 1) % 1000 + 1))\$"
}

# One trial: Kamailio with -m $2 MB on $1 rules. Sets result (ok or why not),
# load_s, reload_s, used, peak.
trial() {
  local n=$1 m=$2 start out
  result='' load_s='' reload_s='' used='' peak=''
  start=$(now)
  : >"$work/kamailio.log"
  MYSQL_UNIX_PORT=$socket spawn "" kamailio "$work/kamailio.log" kamailio -f "$work/kamailio.cfg" \
    -DD -E -m "$m" -M 8 -Y "$work/run" -P "$work/kamailio.pid"
  kam=$spawned
  # Up to 60 s plus 8 s per 100,000 rules (a million load in 9 to 15 s).
  local limit=$((300 + n / 2500))
  for _ in $(seq 1 "$limit"); do
    if ! kill -0 "$kam" 2>/dev/null; then
      wait "$kam" 2>/dev/null || true
      kam=
      result="does not start"
      return
    fi
    "${kamcmd[@]}" core.version >/dev/null 2>&1 && break
    sleep 0.2
  done
  load_s=$(since "$start")
  if ! "${kamcmd[@]}" core.version >/dev/null 2>&1; then
    result="never answered"
  elif ! rules_in_service "$n"; then
    result="rules missing after start"
  else
    used=$(shm real_used)
    result=ok
    for _ in 1 2; do
      start=$(now)
      out=$("${kamcmd[@]}" dialplan.reload 2>&1) || true
      reload_s=$(since "$start")
      if [ -n "$out" ]; then
        result="reload: $out"
        break
      fi
    done
    if [ "$result" = ok ] && ! rules_in_service "$n"; then
      result="rules missing after reload"
    fi
    peak=$(shm max_used)
  fi
  stop_kamailio
}

round_up() { echo $((($1 + step - 1) / step * step)); }

printf '%9s %12s %14s %12s %7s %9s\n' rules "after load" "peak, reload" "smallest -m" load reload >"$work/table"
: >"$work/fit"
: >"$work/fit.peak"
for n in "${counts[@]}"; do
  echo "== $n rules"
  "${client[@]}" kamailio -e 'TRUNCATE TABLE dialplan'
  head -n "$n" "$work/rules.tsv" >"$work/part.tsv"
  "${client[@]}" --local-infile=1 kamailio -e "LOAD DATA LOCAL INFILE '$work/part.tsv' INTO TABLE dialplan
    (dpid, pr, match_op, match_exp, match_len, subst_exp, repl_exp, attrs)"
  # Measure with room to spare: twice the rough need of about 1 KB a rule.
  roomy=$(round_up $((128 + n / 500)))
  trial "$n" "$roomy"
  [ "$result" = ok ] || {
    echo "Kamailio fails with -m $roomy on $n rules: $result" >&2
    tail -n 5 "$work/kamailio.log" >&2
    exit 1
  }
  echo "   -m $roomy: loaded in $load_s s, after load $(mb "$used") MB, peak $(mb "$peak") MB, reload $reload_s s"
  after_load=$used top=$peak first_load=$load_s first_reload=$reload_s
  echo "$n $(mb "$peak")" >>"$work/fit.peak"
  smallest=-
  if [ "$search" != 0 ]; then
    # The peak is a floor (-m below it cannot hold it); start just above it.
    lo=$((top / 1048576 / step * step))
    hi=$roomy
    guess=$(round_up $((top * 11 / 10 / 1048576 + 1)))
    # lo, hi and every guess are multiples of step, so each guess lies
    # strictly between the two and the search ends.
    while [ $((hi - lo)) -gt "$step" ]; do
      [ "$guess" -gt "$lo" ] && [ "$guess" -lt "$hi" ] || guess=$((lo + (hi - lo) / 2 / step * step))
      trial "$n" "$guess"
      echo "   -m $guess: $result"
      if [ "$result" = ok ]; then hi=$guess; else lo=$guess; fi
      guess=0
    done
    smallest=$hi
    echo "$n $smallest" >>"$work/fit"
  fi
  printf '%9d %9s MB %11s MB %9s MB %5s s %7s s\n' "$n" "$(mb "$after_load")" "$(mb "$top")" \
    "$smallest" "$first_load" "$first_reload" >>"$work/table"
done

echo
cat "$work/table"
# Least squares: "base + slope per 100,000 rules" from lines "rules MB".
fit() {
  [ "$(wc -l <"$1")" -ge 2 ] || return 0
  awk -v what="$2" '{ n++; sx += $1; sy += $2; sxx += $1 * $1; sxy += $1 * $2 }
    END {
      if (n * sxx == sx * sx) exit  # a single count, repeated
      slope = (n * sxy - sx * sy) / (n * sxx - sx * sx)
      printf "%s = %.1f MB + %.1f MB per 100,000 rules\n", what, (sy - slope * sx) / n, slope * 100000
    }' "$1"
}
echo
fit "$work/fit.peak" "peak through a reload"
fit "$work/fit" "smallest -m (precision $step MB)"
