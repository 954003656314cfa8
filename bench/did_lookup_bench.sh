#!/usr/bin/env bash
# What one DID lookup costs inside Kamailio, by the size of the table: the
# shipped route DID_LOOKUP (hash of exact numbers, tree of prefixes,
# dialplan over the residual globs; tests/setup/lib/services.sh) against
# dialplan over the whole dialplan table (the configuration before it), in
# the same run on the same private MariaDB and Kamailio 5.6.
#
# Rules shaped like an operator's: 97% exact 12-digit numbers in runs of a
# tenant's own, 3% "49dddddddd*" prefixes, 0.1% globs ("49d8[0-4]?",
# "49d9?", "49d6*[13579]"), in random order, over 1,000 tenants. For each
# size and configuration one Kamailio is started (4 workers, -m 4096), and
# for each class of number (exact, prefix, glob hit, no rule) a request
# makes the script repeat the lookup in a loop and report the microseconds
# it took; the figure is the loop's time per lookup, the loop's own cost
# (about 1 us) included. Also: Kamailio's start, one reload of its DID
# structures, and its shared memory after the start and after the reload.
#
#   sudo bench/did_lookup_bench.sh [SIZE...]   (default: 100000 1000000)
#
# ZARN_LOOKUP_SHM (MB, default 4096) is Kamailio's -m: dialplan over ten
# million rules needs about 12 GB across its reload. ZARN_LOOKUP_KAMAILIO_ARGS
# adds arguments (e.g. -x tlsf). ZARN_LOOKUP_POOL is MariaDB's buffer pool
# (2G, and 4G above two million rules).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib/bench.sh
. "$top/bench/lib/bench.sh"
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100000 1000000)

[ "$(id -u)" = 0 ] || { echo "run as root (namespaces, private server)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 is needed (the request sender)" >&2; exit 1; }

bench_work /tmp/zarn-bench-XXXXXX
mkdir -p "$work/run-kamailio"
ctl=$work/run-kamailio/kamailio_ctl

# Above two million rules the views' first read needs the larger pool, and
# more than the shipped 30 s of db_mysql's time-out (300 s here).
pool=${ZARN_LOOKUP_POOL:-2G}
for size in "${sizes[@]}"; do
  [ "$size" -le 2000000 ] || pool=${ZARN_LOOKUP_POOL:-4G}
done
echo "== private MariaDB in $work (buffer pool $pool)"
bench_mariadb "$pool"
# Kamailio's database client finds the private server through this.
export MYSQL_UNIX_PORT=$socket
start_anchor "$work" sip

# The request loop: OPTIONS to NUMBER with "X-Count: N" makes the script
# look NUMBER up N times; the reply's reason phrase is "us=MICROSECONDS
# did=TENANT".
bench_route() { # lookup-route
  cat <<EOF
request_route {
	if (is_method("OPTIONS") && \$hdr(X-Count) != \$null) {
		\$var(n) = \$(hdr(X-Count){s.int});
		\$var(i) = 0;
		\$var(s0) = \$TV(sn);
		\$var(u0) = \$TV(un);
		while (\$var(i) < \$var(n)) {
			route($1);
			\$var(i) = \$var(i) + 1;
		}
		\$var(s1) = \$TV(sn);
		\$var(u1) = \$TV(un);
		\$var(us) = (\$var(s1) - \$var(s0)) * 1000000 + \$var(u1) - \$var(u0);
		sl_send_reply("200", "us=\$var(us) did=\$vn(did_tenant)");
		exit;
	}
	sl_send_reply("404", "Not here");
}

# Today's lookup before the views: dialplan 1 over every rule.
route[DIALPLAN_ONLY] {
	\$vn(did_tenant) = \$null;
	if (dp_match("1", "\$rU")) {
		\$vn(did_tenant) = \$var(dpattrs);
	}
}
EOF
}

# kamailio_proxy_cfg's configuration up to its request_route, then the loop.
bench_cfg() { # table lookup-route hash-size
  kamailio_proxy_cfg --log-stderr --children 4 --did-hash-size "$3" --ctl "unix:$ctl" \
    --listen udp:127.0.0.1:5060 --global "max_while_loops=100000000" \
    --modparam 'modparam("dialplan", "reload_delta", 0)' |
    sed -e "s/\"table_name\", \"zarn_did_glob\"/\"table_name\", \"$1\"/" \
      -e 's/"timeout_interval", 30)/"timeout_interval", 300)/' |
    awk '/^request_route \{/ { done = 1 } !done { print }' # reads to the end: no SIGPIPE
  bench_route "$2"
}

ask() { # number count: microseconds per lookup and the tenant
  at "$SIP_PID" python3 - "$1" "$2" <<'PY'
import socket, sys
number, count = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
s.settimeout(600)
port = s.getsockname()[1]
msg = (f"OPTIONS sip:{number}@127.0.0.1 SIP/2.0\r\n"
       f"Via: SIP/2.0/UDP 127.0.0.1:{port};branch=z9hG4bK{number}{count}\r\n"
       f"From: <sip:bench@127.0.0.1>;tag=1\r\nTo: <sip:{number}@127.0.0.1>\r\n"
       f"Call-ID: {number}-{count}@bench\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\n"
       f"X-Count: {count}\r\nContent-Length: 0\r\n\r\n")
s.sendto(msg.encode(), ("127.0.0.1", 5060))
reply = s.recv(65535).decode().split("\r\n")[0]
fields = dict(f.split("=", 1) for f in reply.split(" ", 2)[2].split())
print(f"{int(fields['us']) / int(count):.2f} {fields['did'] or '-'}")
PY
}

since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }

shm_mb() {
  kamcmd -s "unixs:$ctl" core.shmmem | awk '$1 == "used:" { printf "%.0f", $2 / 1048576 }'
}

for size in "${sizes[@]}"; do
  echo "== $size rules"
  "${client[@]}" kamailio -e 'TRUNCATE TABLE dialplan'
  awk -v n="$size" -v seed=28 -v tsv="$work/rules.tsv" -v samples="$work/samples" 'BEGIN {
    srand(seed)
    prefixes = int(n * 0.03); globs = int(n / 1000); exact = n - prefixes - globs
    k = 0
    for (i = 0; k < exact; i++) {
      run = 10 + int(rand() * 91); tenant = 1 + int(rand() * 1000)
      for (j = 0; j < run && k < exact; j++) {
        number = sprintf("4930%08d", 10 * k + 3); rows[++r] = number "\t" tenant; k++
        if (k == int(exact / 2)) print "exact " number > samples
      }
    }
    for (i = 0; i < prefixes; i++) {
      p = sprintf("49%08d", 20000000 + 3 * i)
      rows[++r] = p "*\t" (1 + int(rand() * 1000))
      if (i == int(prefixes / 2)) print "prefix " p "77" > samples
    }
    shapes[0] = "8[0-4]?"; shapes[1] = "9?"; shapes[2] = "6*[13579]"
    for (i = 0; i < globs; i++) {
      g = sprintf("49%d%s", 500 + int(i / 3), shapes[i % 3])
      rows[++r] = g "\t" (1 + int(rand() * 1000))
      if (i == int(globs / 2) - int(globs / 2) % 3 + 1) print "glob " sprintf("49%d9%d", 500 + int(i / 3), 7) > samples
    }
    print "none 5999999999" > samples
    for (i = r; i > 1; i--) { j = 1 + int(rand() * i); t = rows[i]; rows[i] = rows[j]; rows[j] = t }
    for (i = 1; i <= r; i++) {
      split(rows[i], f, "\t"); printf "1\t1\t2\t%s\t0\t\t\t%s\n", f[1], f[2] > tsv
    }
  }'
  "${client[@]}" --local-infile=1 kamailio \
    -e "LOAD DATA LOCAL INFILE '$work/rules.tsv' INTO TABLE dialplan (dpid, pr, match_op, match_exp, match_len, subst_exp, repl_exp, attrs)"
  # The hash: a slot per number or two.
  bits=10
  while [ $((1 << bits)) -lt "$size" ] && [ "$bits" -lt 31 ]; do bits=$((bits + 1)); done
  for config in today views; do
    if [ "$config" = today ]; then
      bench_cfg dialplan DIALPLAN_ONLY "$bits" >"$work/kamailio.cfg"
      loops=20
    else
      bench_cfg zarn_did_glob DID_LOOKUP "$bits" >"$work/kamailio.cfg"
      loops=200000
    fi
    kamailio_check "$SIP_PID" "$work/kamailio.cfg" "$work/kamailio-check.log"
    began=$(date +%s.%N)
    # shellcheck disable=SC2086 # the extra arguments are words
    spawn "$SIP_PID" "kamailio-$config" "$work/kamailio-$config.log" \
      kamailio -f "$work/kamailio.cfg" -DD -E -m "${ZARN_LOOKUP_SHM:-4096}" -M 64 -P "$work/kamailio.pid" \
      ${ZARN_LOOKUP_KAMAILIO_ARGS:-}
    kamailio_wait "$SIP_PID" "$ctl" "$spawned" "$work/kamailio-$config.log" 300
    started=$(since "$began")
    shm_start=$(shm_mb)
    while read -r class number; do
      [ "$class" = none ] && [ "$config" = today ] && n=10 || n=$loops
      ask "$number" 3 >/dev/null
      printf '%-7s %-6s %-8s %-14s %s us/lookup\n' "$size" "$config" "$class" "$number" "$(ask "$number" "$n")"
    done <"$work/samples"
    began=$(date +%s.%N)
    if [ "$config" = today ]; then
      kamcmd -s "unixs:$ctl" dialplan.reload >/dev/null
    else
      kamcmd -s "unixs:$ctl" dialplan.reload >/dev/null
      kamcmd -s "unixs:$ctl" htable.reload did >/dev/null
      kamcmd -s "unixs:$ctl" mtree.reload did_prefix >/dev/null
    fi
    reloaded=$(since "$began")
    printf '%-7s %-6s start %s s, reload %s s, shared memory %s MB after start, %s MB after the reload\n' \
      "$size" "$config" "$started" "$reloaded" "$shm_start" "$(shm_mb)"
    end_recorded "kamailio-$config"
  done
done
