#!/usr/bin/env bash
# Provisioning under live calls. SIPp as the carrier places whole calls
# (INVITE, 100/180/200, ACK, a 200 ms hold, BYE) at a fixed rate through
# Kamailio to SIPp answering inside two tenant containers: half of them for
# the domain of zlive-s1, half for numbers of zlive-s2's DID rules (in turn
# an exact number, one under a prefix and a glob hit: the hash, the tree and
# the residual dialplan of Kamailio's DID route). The answering SIPp sends
# its 200 without a 180 first (Kamailio's processes forward replies side by
# side, and a 180 that arrived after its 200 failed the call). While the
# calls run, in turn and each in a phase of its own:
#
#   idle       the tool does nothing (the reference of every other phase)
#   burst      10 concurrent `launch` runs; each new tenant gets one INVITE
#              through Kamailio the moment its launch has returned
#   import     `did import` of ZARN_LIVE_RULES rules (default 1,000,000),
#              shaped like an operator's: 97 % exact 12-digit numbers, 3 %
#              DIGITS* prefixes, 0.1 % globs, in random order
#   idle-1M    the tool does nothing, Kamailio holding those rules
#   fix        `check --fix` of a seeded drift (a tenant's domain row gone)
#   rename     `stop`, `rename`, `start` of another tenant
#   delete     `delete` of a third
#
# For each phase: calls attempted, successful, failed (SIPp's failed-call
# counters by reason), and the response time (INVITE to 200) median, 99th
# percentile and maximum. Before the phases, and again once the import's
# rules are loaded, the highest call rate that Kamailio and the two
# containers sustain idle with no failed call is found by doubling from 50
# calls/s (ZARN_LIVE_RAMP). Beside the burst, in the
# same run and without calls: one `launch` alone and 10 concurrent bare
# `lxc launch` of the same image.
#
# Everything but LXD runs in network and mount namespaces of the bench's
# own: a private MariaDB with Kamailio's schema, a Kamailio with the demo
# host's configuration (tests/setup/lib/services.sh; -m 1024 -M 8), a
# private Apache on a copy of /etc/apache2, the carriers and the tool. The
# namespace joins the host's LXD bridge through a veth pair, with an address
# below LXD's DHCP range (ZARN_LIVE_ADDRESS), which the tool takes for the
# bridge address and so makes every tenant's outbound proxy. The host's own
# Kamailio, MariaDB and Apache, and their tenants, are never touched. The
# containers are named zlive-*, and deleted at the end.
#
#   sudo bench/live_traffic.sh [path/to/zarn-lxc]   (default: build/zarn-lxc)
#
#   ZARN_LIVE_RATE      calls/s of the phases (default 100)
#   ZARN_LIVE_RAMP      the rates tried idle (default "50 100 200 400 800 1600";
#                       the first that fails ends it; "" skips the ramp)
#   ZARN_LIVE_RULES     rules of the import (default 1000000)
#   ZARN_LIVE_CHILDREN  Kamailio's children per socket (default: the demo's)
#   ZARN_LIVE_DELTA     Kamailio's dispatcher and dialplan reload_delta, and
#                       the tool's kamailio_reload_delta (default: 5, both
#                       Kamailio's and the tool's own default)
#   ZARN_LIVE_ADDRESS   the namespace's address on lxdbr0 (default 10.231.7.90)
#   ZARN_LIVE_IDLE      seconds of the idle phases (default 20)
#   ZARN_LIVE_SHM       Kamailio's -m in MB (default 1024, and 512 + 600 per
#                       million rules above a million)
#   ZARN_LIVE_KAMAILIO_ARGS
#                       more arguments of Kamailio's (e.g. "-x tlsf", the
#                       memory manager that reloads ten million rules in
#                       half the time)
#   ZARN_LIVE_POOL      MariaDB's buffer pool (default 1G, and 4G above two
#                       million rules)
#
# Needs sip-tester (installed from Debian when missing), mariadb-server,
# kamailio, kamailio-mysql-modules, apache2, curl, the LXD of
# tests/setup/lxd.sh and its image zarn-test. About 6 minutes.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${1:-$top/build/zarn-lxc}")
rate=${ZARN_LIVE_RATE:-100}
ramp=${ZARN_LIVE_RAMP-50 100 200 400 800 1600}
rules=${ZARN_LIVE_RULES:-1000000}
children=${ZARN_LIVE_CHILDREN:-}
delta=${ZARN_LIVE_DELTA:-5}
address=${ZARN_LIVE_ADDRESS:-10.231.7.90}
idle_seconds=${ZARN_LIVE_IDLE:-20}
if [ "$rules" -gt 1000000 ]; then
  shm=${ZARN_LIVE_SHM:-$((512 + rules * 600 / 1000000))}
else
  shm=${ZARN_LIVE_SHM:-1024}
fi
if [ "$rules" -gt 2000000 ]; then
  pool=${ZARN_LIVE_POOL:-4G}
else
  pool=${ZARN_LIVE_POOL:-1G}
fi
read -r -a kamailio_args <<<"${ZARN_LIVE_KAMAILIO_ARGS:-}"
image=zarn-test
prefix=zlive-
steady=(zlive-s1 zlive-s2)
burst=(zlive-b01 zlive-b02 zlive-b03 zlive-b04 zlive-b05 zlive-b06 zlive-b07 zlive-b08
  zlive-b09 zlive-b10)
# zlive-s2's numbers, one of each kind of rule: 4931000001 (exact),
# 4930123* (a prefix), 4932[0-4]? (a glob).
numbers=(4931000001 4930123456 493231)
host_port=zlive0  # the veth end on the host's bridge

[ "$(id -u)" = 0 ] || { echo "run as root (namespaces, private services)" >&2; exit 1; }
[ -x "$bin" ] || { echo "no binary at $bin (build it first)" >&2; exit 1; }
# One real-service run at a time on the machine: the figures stay comparable.
if [ -z "${ZARN_BENCH_LOCKED:-}" ]; then
  # (-o: a process of the bench that outlived it would hold the lock)
  ZARN_BENCH_LOCKED=1 exec flock -o /tmp/zarn-real-tier.lock "$0" "$@"
fi
if ! command -v sipp >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends sip-tester >/dev/null
fi
for tool in mariadb-install-db mariadbd mariadb kamailio kamcmd apache2ctl curl lxc nsenter; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
lxc image info "$image" >/dev/null 2>&1 || { echo "no LXD image $image (tests/setup/lxd.sh)" >&2; exit 1; }
bridge=$(lxc network get lxdbr0 ipv4.address)
case $address in
  "${bridge%.*/*}".*) ;;
  *) echo "ZARN_LIVE_ADDRESS $address is not in lxdbr0's network $bridge" >&2; exit 1 ;;
esac

work=$(mktemp -d /tmp/zarn-live-XXXXXX)
anchor=
created=() # every container made here

# ---- processes: each one started here is recorded and ended by its PID ----
# (start_time, record, end_process, end_recorded: tests/setup/lib/services.sh,
# which bench/lib/bench.sh sources; operator_rules from there)
# shellcheck source=bench/lib/bench.sh
. "$top/bench/lib/bench.sh"
processes=$work/processes

cleanup() {
  set +e
  end_recorded carrier-by-domain
  end_recorded carrier-by-number
  # SIPp inside the containers: by its PID there.
  if [ -f "$work/uas" ]; then
    while read -r name pid; do lxc exec "$name" -- kill "$pid" >/dev/null 2>&1; done <"$work/uas"
  fi
  if [ ${#created[@]} -gt 0 ]; then
    printf '%s\n' "${created[@]}" | xargs -P 8 -n 1 lxc delete --force >/dev/null 2>&1
  fi
  # Kamailio's main process ends its children on SIGTERM; any it left
  # behind are ended by their own PID.
  local kam kids
  kam=$(awk '$1 == "kamailio" {print $2}' "$work/processes" 2>/dev/null)
  kids=$([ -n "$kam" ] && ps -o pid= --ppid "$kam")
  end_recorded apache
  end_recorded kamailio
  for kid in $kids; do [ "$(cat "/proc/$kid/comm" 2>/dev/null)" = kamailio ] && kill -9 "$kid"; done
  end_recorded mariadb
  end_recorded anchor
  ip link del "$host_port" >/dev/null 2>&1
  if [ -n "${ZARN_LIVE_KEEP:-}" ]; then
    echo "kept: $work" >&2
  else
    rm -rf --one-file-system "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Containers of an earlier run that was killed.
for name in $(lxc list -c n --format csv); do
  case $name in "$prefix"*) lxc delete --force "$name" >/dev/null ;; esac
done
ip link del "$host_port" >/dev/null 2>&1 || true

# ---- the namespaces -------------------------------------------------------
echo "== namespaces on lxdbr0 at $address, private MariaDB, Kamailio and Apache in $work"
setsid unshare -m -n --propagation private sleep infinity </dev/null >/dev/null 2>&1 &
anchor=$!
for _ in $(seq 100); do
  [ "$(readlink "/proc/$anchor/ns/net")" != "$(readlink /proc/self/ns/net)" ] && break
  sleep 0.02
done
record anchor "$anchor"
[ "$(cat "/proc/$anchor/comm")" = sleep ] || { echo "the namespaces' anchor is not its own process" >&2; exit 1; }
# (A process that outlives the call is started with nsenter itself, not
# through this function, so that $! is its own PID: nsenter execs it.)
in_ns() { nsenter -t "$anchor" -m -n -- "$@"; }
ip link add "$host_port" type veth peer name lxdbr0 netns "$anchor"
ip link set "$host_port" master lxdbr0 up
in_ns ip link set lo up
in_ns ip addr add "$address/${bridge#*/}" dev lxdbr0
in_ns ip link set lxdbr0 up

# What the tool, Kamailio and Apache see at their usual paths, in the
# namespace only: the private MariaDB's socket, Kamailio's control socket,
# the Apache copy and the site tools' records, the tool's locks and notes and
# settings, and a systemctl that reloads Apache as Debian's unit does.
mkdir -p "$work"/{run-mysqld,run-kamailio,run-zarn,etc-zarn,apache-lib}
cp -a /var/lib/apache2/. "$work/apache-lib/" 2>/dev/null || true
mkdir -p /run/zarn-lxc /var/run/kamailio /var/run/mysqld /etc/zarn-lxc
cp -a /etc/apache2 "$work/apache2"
rm -f "$work"/apache2/sites-enabled/container-*.conf "$work"/apache2/sites-available/container-*.conf
mkdir -p "$work"/apache2/{run,lock,log}
printf 'Listen 127.0.0.1:80\n<IfModule ssl_module>\n\tListen 127.0.0.1:443\n</IfModule>\n' \
  >"$work/apache2/ports.conf"
cat >>"$work/apache2/envvars" <<EOF
export APACHE_RUN_DIR=$work/apache2/run
export APACHE_PID_FILE=$work/apache2/run/apache2.pid
export APACHE_LOCK_DIR=$work/apache2/lock
export APACHE_LOG_DIR=$work/apache2/log
EOF
in_ns sh -c '
  set -e
  mount --bind "$1/run-mysqld" /var/run/mysqld
  mount --bind "$1/run-kamailio" /var/run/kamailio
  mount --bind "$1/run-zarn" /run/zarn-lxc
  mount --bind "$1/etc-zarn" /etc/zarn-lxc
  mount --bind "$1/apache2" /etc/apache2
  mount --bind "$1/apache-lib" /var/lib/apache2
  mount --bind "$2" /usr/bin/systemctl' sh "$work" "$top/scripts/demo-systemctl"
if [ "$delta" != 5 ]; then
  echo "kamailio_reload_delta = $delta" >"$work/etc-zarn/zarn-lxc.conf"
fi

# MariaDB with Kamailio's schema and the demo host's Kamailio
# (tests/setup/lib/services.sh), on loopback and this namespace's address.
mariadb_datadir "$anchor" "$work/data" "$work/install.log"
mariadb_start "$anchor" mariadb "$work/mariadbd.log" /var/run/mysqld/mysqld.sock --no-defaults \
  --datadir="$work/data" --socket=/var/run/mysqld/mysqld.sock --skip-networking --user=root \
  --innodb-buffer-pool-size="$pool" --pid-file="$work/mariadbd.pid"
sql() { in_ns mariadb --no-defaults -N kamailio -e "$1"; }
kamailio_database "$anchor" /var/run/mysqld/mysqld.sock

# The hash of exact numbers: a slot per number or two.
bits=10
while [ $((1 << bits)) -lt "$rules" ] && [ "$bits" -lt 31 ]; do bits=$((bits + 1)); done
kamailio_proxy_cfg --log-stderr --listen udp:127.0.0.1:5060 --listen "udp:$address:5060" \
  --did-hash-size "$bits" >"$work/kamailio.cfg"
if [ -n "$children" ]; then
  sed -i "s/^children=.*/children=$children/" "$work/kamailio.cfg"
fi
if [ "$delta" != 5 ]; then
  printf 'modparam("dispatcher", "reload_delta", %s)\nmodparam("dialplan", "reload_delta", %s)\n' \
    "$delta" "$delta" >"$work/delta.cfg"
  sed -i "/^request_route/e cat $work/delta.cfg" "$work/kamailio.cfg"
fi
kamailio_start "$anchor" kamailio "$work/kamailio.log" "$work/kamailio.cfg" \
  /var/run/kamailio/kamailio_ctl -m "$shm" -M 8 -P "$work/kamailio.pid" ${kamailio_args[@]+"${kamailio_args[@]}"}

in_ns apache2ctl start >"$work/apache-start.log" 2>&1 || { cat "$work/apache-start.log" >&2; exit 1; }
for _ in $(seq 100); do
  [ -s "$work/apache2/run/apache2.pid" ] && break
  sleep 0.05
done
record apache "$(cat "$work/apache2/run/apache2.pid")"

tool() { in_ns "$bin" "$@"; }
fqdn=$(in_ns hostname -f)
kam_children=$(sed -n 's/^children=//p' "$work/kamailio.cfg")
echo "   Kamailio children=$kam_children per socket, -m $shm -M 8 ${ZARN_LIVE_KAMAILIO_ARGS:-}, hash 2^$bits, reload_delta $delta; MariaDB pool $pool; FQDN $fqdn"

# ---- the two tenants that take the calls ----------------------------------
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
address_of() { lxc list -c 4 --format csv "^$1\$" | awk '{print $1}'; }

echo "== ${steady[*]}: launched by the tool, SIPp answering on port 5060 inside"
created+=("${steady[@]}")
# `wait` names its jobs: MariaDB, Kamailio and the carriers are jobs too.
jobs_=()
for name in "${steady[@]}"; do
  tool launch "$image" "$name" --mem 1GB --cpu 2 --hd 2GiB >"$work/$name.launch" 2>&1 &
  jobs_+=($!)
done
wait "${jobs_[@]}" || true
for name in "${steady[@]}"; do
  [ -n "$(address_of "$name")" ] || { cat "$work/$name.launch" >&2; exit 1; }
done
printf '"Tenant name","Pattern"\n"zlive-s1","4920123*"\n"zlive-s2","4930123*"\n"zlive-s2","4931000001"\n"zlive-s2","4932[0-4]?"\n' \
  >"$work/steady.csv"
printf 'SEQUENTIAL\n' >"$work/numbers.csv"
printf '%s;\n' "${numbers[@]}" >>"$work/numbers.csv"
# The PBX's side of a call: the 200 at once, the ACK, the BYE answered.
cat >"$work/answer.xml" <<'EOF'
<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="pbx answers">
<recv request="INVITE" crlf="true"/>
<send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]SIPpTag01[call_number]
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:[local_ip]:[local_port];transport=[transport]>
Content-Length: 0

]]></send>
<recv request="ACK" optional="true" crlf="true"/>
<recv request="BYE"/>
<send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
<timewait milliseconds="4000"/>
</scenario>
EOF
tool did import "$work/steady.csv" >/dev/null

# The host's SIPp with every library it links, the loader included, so it
# runs in the container whatever the image holds; the image itself stays as
# every tier builds it.
mkdir -p "$work/zsipp"
cp /usr/bin/sipp "$work/zsipp/"
ldd /usr/bin/sipp | awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}' |
  xargs -I{} cp -L {} "$work/zsipp/"
for name in "${steady[@]}"; do
  lxc file push -p -r "$work/zsipp" "$name/opt/" >/dev/null
  lxc file push "$work/answer.xml" "$name/opt/zsipp/answer.xml" >/dev/null
  lxc exec "$name" -- systemctl stop sip-sink
  pid=$(lxc exec "$name" -- sh -c 'cd /run && /opt/zsipp/ld-linux-x86-64.so.2 \
    --library-path /opt/zsipp /opt/zsipp/sipp -sf /opt/zsipp/answer.xml -i "$1" -p 5060 -nostdin -timeout 3600 \
    </dev/null >/run/zsipp-uas.out 2>&1 & echo $!' sh "$(address_of "$name")")
  echo "$name $pid" >>"$work/uas"
done
sleep 1

# ---- calls ---------------------------------------------------------------

# A carrier's call for sip:[service]@HOST (SIPp's built-in uac puts the
# address it sends to there, which names no tenant). Kamailio's processes on
# one socket forward replies side by side, so the 180 that the answering
# SIPp sends right before its 200 now and then arrives after it: a carrier
# drops a provisional reply after the final one, this scenario counts the
# call as failed (UnexpectedMessage, during the hold).
scenario() { # host user
  local head="Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:carrier@[local_ip]:[local_port]>;tag=[call_number]
To: <sip:$2@$1>[peer_tag_param]
Call-ID: [call_id]
Max-Forwards: 70"
  cat <<EOF
<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="carrier call">
<send retrans="500" start_rtd="true"><![CDATA[
INVITE sip:$2@$1 SIP/2.0
$head
CSeq: 1 INVITE
Contact: <sip:carrier@[local_ip]:[local_port]>
Content-Length: 0

]]></send>
<recv response="100" optional="true"/>
<recv response="180" optional="true"/>
<recv response="200" rtd="true"/>
<send><![CDATA[
ACK sip:$2@$1 SIP/2.0
$head
CSeq: 1 ACK
Content-Length: 0

]]></send>
<pause milliseconds="200"/>
<send retrans="500"><![CDATA[
BYE sip:$2@$1 SIP/2.0
$head
CSeq: 2 BYE
Content-Length: 0

]]></send>
<recv response="200" crlf="true"/>
</scenario>
EOF
}
scenario "${steady[0]}.$fqdn" '[service]' >"$work/by-domain.xml"
scenario "$fqdn" '[field0]' >"$work/by-number.xml"

# Two carriers, each half of RATE: alice@zlive-s1's domain and zlive-s2's
# numbers in turn. A call that has no 200 within 10 s fails (SIPp's
# FailedTimeoutOnRecv); SIPp never holds back calls for the number open.
start_carriers() { # dir rate
  local dir=$1 half=$(($2 / 2)) kind who port=5291
  for kind in by-domain by-number; do
    mkdir -p "$dir/$kind"
    who=(-s alice)
    [ "$kind" = by-domain ] || who=(-inf "$work/numbers.csv")
    nsenter -t "$anchor" -m -n --wd="$dir/$kind" -- \
      sipp -sf "$work/$kind.xml" "${who[@]}" 127.0.0.1:5060 -i 127.0.0.1 -p "$port" -r "$half" \
      -m $((half * 900)) -l $((half * 60 + 100)) -recv_timeout 10000 -nostdin -timeout 900 -trace_stat -fd 1 -stf stat.csv -trace_rtt -rtt_freq 1 \
      </dev/null >"$dir/$kind/screen" 2>&1 &
    record "carrier-$kind" $!
    port=$((port + 1))
  done
}
# SIPp's own way to end: no new calls, those under way finish.
stop_carriers() {
  local name pid started
  while read -r name pid started; do
    case $name in carrier-*) [ "$(start_time "$pid" || true)" = "$started" ] && kill -USR1 "$pid" ;; esac
  done <"$work/processes"
  # At most the 10 s a call may wait for its 200, and its BYE.
  for _ in $(seq 300); do
    alive=0
    while read -r name pid started; do
      case $name in carrier-*) [ "$(start_time "$pid" || true)" = "$started" ] && alive=1 ;; esac
    done <"$work/processes"
    [ "$alive" = 1 ] || break
    sleep 0.1
  done
  end_recorded carrier-by-domain
  end_recorded carrier-by-number
  sed -i '/^carrier-/d' "$work/processes"
}

# One line of results for the calls of DIR: attempted successful failed
# [reasons] retransmissions median p99 max rate.
tally() { # dir
  local dir=$1
  cat "$dir"/*/*_rtt.csv 2>/dev/null | awk -F';' '$2 ~ /^[0-9.]+$/ {print $2}' | sort -g >"$dir/rtt"
  awk -F';' '
    FNR == 1 { for (i = 1; i <= NF; i++) col[i] = $i; next }
    { for (i = 1; i <= NF; i++) last[FILENAME, col[i]] = $i; files[FILENAME] = 1 }
    END {
      for (f in files) {
        attempted += last[f, "OutgoingCall(C)"]; ok += last[f, "SuccessfulCall(C)"]
        failed += last[f, "FailedCall(C)"]; retrans += last[f, "Retransmissions(C)"]
        rate += last[f, "CallRate(C)"]
        for (k in col) {
          name = col[k]
          if (name ~ /^Failed.+\(C\)$/ && name != "FailedCall(C)" && last[f, name] > 0) {
            sub(/^Failed/, "", name); sub(/\(C\)$/, "", name); why[name] += last[f, col[k]]
          }
        }
      }
      reasons = ""
      for (w in why) reasons = reasons (reasons == "" ? "" : ",") w "=" why[w]
      printf "%d %d %d %s %d %.1f", attempted, ok, failed, reasons == "" ? "-" : reasons, retrans, rate
    }' "$dir"/*/stat.csv
  awk '{ v[NR] = $1 } END {
    if (NR == 0) { print " - - -"; exit }
    m = int((NR + 1) / 2); p = int(NR * 0.99); if (p < NR * 0.99) p++; if (p < 1) p = 1
    printf " %s %s %s\n", v[m], v[p], v[NR] }' "$dir/rtt"
}

# A phase: calls at RATE for 2 s, the command (timed, its exit status
# kept), 2 s more, then the calls end and are counted.
phase() { # name rate command...
  local name=$1 prate=$2 dir=$work/phase-$1 start end status=0
  shift 2
  mkdir -p "$dir"
  start_carriers "$dir" "$prate"
  sleep 2
  start=$(now)
  "$@" >"$dir/command.out" 2>&1 || status=$?
  end=$(now)
  sleep 2
  stop_carriers
  echo "$name $prate $(elapsed "$start" "$end") $status $(tally "$dir")" >>"$work/results"
  tail -n 1 "$work/results" | awk '{
    printf "   %-8s %4d/s  command %6.2f s (exit %d)  calls %d, ok %d, failed %d (%s), retrans %d, rate %.1f/s, INVITE-200 ms median %s p99 %s max %s\n",
      $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13 }'
}

# ---- the highest rate sustained idle -------------------------------------
# ramp_up LABEL: each rate of the ramp for 10 s, up to the first that fails
# a call or is not reached; the last one sustained is in $sustained.
ramp_up() {
  local r attempted ok failed reached
  sustained=0
  for r in $ramp; do
    phase "$1-$r" "$r" sleep 10
    read -r _ _ _ _ attempted ok failed _ _ reached _ < <(tail -n 1 "$work/results")
    if [ "$failed" != 0 ] || [ "$ok" != "$attempted" ] ||
      awk -v a="$reached" -v r="$r" 'BEGIN { exit !(a < 0.9 * r) }'; then
      break
    fi
    sustained=$r
  done
}
sustained=0
if [ -n "$ramp" ]; then
  echo "== the highest rate sustained idle (10 s at each rate; no failed call, the rate reached)"
  ramp_up ramp
  echo "   sustained idle: $sustained calls/s"
fi
sustained_empty=$sustained

# ---- one launch alone, and LXD's own time for 10 concurrent creations ------
echo "== references for the burst (no calls): one launch, 10 bare lxc launch at once"
sleep "$((delta + 1))" # no reload round of the setup left to wait out
created+=(zlive-one)
start=$(now)
tool launch "$image" zlive-one --mem 512MB --cpu 1 --hd 2GiB >"$work/one.launch" 2>&1 ||
  { cat "$work/one.launch" >&2; exit 1; }
one_s=$(elapsed "$start" "$(now)")
bare=()
for i in $(seq -w 1 10); do bare+=("zlive-x$i"); done
created+=("${bare[@]}")
start=$(now)
jobs_=()
for name in "${bare[@]}"; do
  lxc launch "$image" "$name" >"$work/$name.launch" 2>&1 &
  jobs_+=($!)
done
wait "${jobs_[@]}" || true
bare_s=$(elapsed "$start" "$(now)")
printf '%s\n' "${bare[@]}" | xargs -P 10 -n 1 lxc delete --force >/dev/null
echo "   one launch $one_s s; 10 concurrent lxc launch $bare_s s"
sleep "$((delta + 1))"

# ---- the phases ------------------------------------------------------------
echo "== phases at $rate calls/s"
phase idle "$rate" sleep "$idle_seconds"

# Each launch, and right after it returns, one INVITE for the new tenant.
launch_burst() {
  local name jobs_=()
  for name in "${burst[@]}"; do
    (
      s=$(now)
      rc=0
      # Each progress line with the time it came.
      tool launch "$image" "$name" --mem 512MB --cpu 1 --hd 2GiB 2>&1 |
        while IFS= read -r line; do echo "$(now) $line"; done >"$work/$name.launch" || rc=$?
      e=$(now)
      echo "$rc" >"$work/$name.rc"
      in_ns perl "$top/tests/setup/image/sip-send" 127.0.0.1 INVITE "sip:$name.$fqdn" \
        "answer-$name" >"$work/$name.answer" 2>"$work/$name.answer-error" || true
      elapsed "$s" "$e" >"$work/$name.seconds"
    ) &
    jobs_+=($!)
  done
  wait "${jobs_[@]}"
}
created+=("${burst[@]}")
phase burst "$rate" launch_burst
burst_s=$(awk '$1 == "burst" {print $3}' "$work/results")

# The rules of the import: RULES over the ten new tenants, shaped like an
# operator's (exact 12-digit numbers in runs of 10-100 per tenant, DIGITS*
# prefixes, a few globs, in random order), then the two steady tenants'
# own, last (the residual globs are tried in file order: the carrier's glob
# is the last of them).
operator_rules "$rules" 10 4940 48 47 |
  awk -F'\t' -v p="$prefix" 'BEGIN { print "\"Tenant name\",\"Pattern\"" }
    { printf "\"%sb%02d\",\"%s\"\n", p, $1, $2 }' >"$work/rules.csv"
tail -n +2 "$work/steady.csv" >>"$work/rules.csv"
# What one lookup of each structure costs Kamailio through its control
# socket (best of three; mostly kamcmd's own start): the carrier's exact
# number in the hash, its prefix in the tree, its glob in dialplan.
lookup_ms() { # method args...
  local best=999999 start ms
  for _ in 1 2 3; do
    start=$(now)
    in_ns kamcmd "$@" >/dev/null 2>&1 || true
    ms=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%d", (b - a) * 1000 }')
    [ "$ms" -lt "$best" ] && best=$ms
  done
  echo "$best"
}
lookups() {
  echo "htable.get $(lookup_ms htable.get did "s:${numbers[0]}") ms," \
    "mtree.match $(lookup_ms mtree.match did_prefix "s:${numbers[1]}" 0) ms," \
    "dialplan.translate $(lookup_ms dialplan.translate 1 "s:${numbers[2]}") ms"
}
lookups_before=$(lookups)
phase import "$rate" tool did import "$work/rules.csv"
lookups_after=$(lookups)
echo "   one lookup: with 4 rules $lookups_before; with $((rules + 4)) $lookups_after"
phase idle-1M "$rate" sleep "$idle_seconds"
sustained_loaded=
if [ -n "$ramp" ]; then
  echo "== the highest rate sustained idle with the $((rules + 4)) rules loaded"
  ramp_up loaded
  sustained_loaded=$sustained
  echo "   sustained idle, rules loaded: $sustained_loaded calls/s"
fi

sql "DELETE FROM domain WHERE domain = '${burst[0]}.$fqdn'"
phase fix "$rate" tool check "${burst[0]}" --fix
rename_tenant() {
  tool stop "${burst[1]}" && tool rename "${burst[1]}" zlive-r02 && tool start zlive-r02
}
created+=(zlive-r02)
phase rename "$rate" rename_tenant
phase delete "$rate" tool delete "${burst[2]}"

# ---- results ---------------------------------------------------------------
echo
echo "== results (Kamailio children=$kam_children, reload_delta $delta; $(nproc) CPUs)"
printf '%-9s %6s %9s %5s %8s %8s %7s %-30s %7s %8s %7s %6s\n' phase rate command exit attempted \
  successful failed "failed by reason" retrans median p99 max
awk '{ printf "%-9s %6d %8.2fs %5d %8d %8d %7d %-30s %7d %6sms %5sms %4sms\n",
  $1, $2, $3, $4, $5, $6, $7, $8, $9, $11, $12, $13 }' "$work/results"
[ -n "$ramp" ] && echo "highest rate sustained idle: $sustained_empty calls/s with 4 rules," \
  "$sustained_loaded calls/s with $((rules + 4)) (rates tried: $ramp)"
echo
echo "burst: 10 concurrent launch $burst_s s; one launch $one_s s + 10 concurrent lxc launch $bare_s s" \
  "= $(awk -v a="$one_s" -v b="$bare_s" 'BEGIN { printf "%.2f", a + b }') s;" \
  "ratio $(awk -v t="$burst_s" -v a="$one_s" -v b="$bare_s" 'BEGIN { printf "%.2f", t / (a + b) }')" \
  "(goal 1.5)"
for name in "${burst[@]}"; do
  printf '   %s: exit %s after %s s; its first INVITE: %s\n' "$name" "$(cat "$work/$name.rc")" \
    "$(cat "$work/$name.seconds")" "$(head -n 1 "$work/$name.answer")"
done
echo "one lookup through kamcmd (best of 3): with 4 rules $lookups_before;" \
  "with $((rules + 4)) rules $lookups_after"
echo "Kamailio shared memory: $(in_ns kamcmd core.shmmem | awk '$1 == "used:" || $1 == "max_used:" { printf "%s %.0f MB ", $1, $2 / 1048576 }')"
echo "reload rounds: $(sql 'SELECT COUNT(*) FROM zarn_reload') (their begin, end and error:)"
sql "SELECT seq, FROM_UNIXTIME(began_us / 1e6), ROUND((ended_us - began_us) / 1e6, 2), error
     FROM zarn_reload ORDER BY seq" | sed 's/^/   /'
