# shellcheck shell=bash
# The services this project's scripts start for themselves (tests/setup,
# scripts/, bench/), written once: process records, namespace anchors, a
# private MariaDB with Kamailio's schema, Kamailio, Apache. Source it; it sets
# no shell options and starts nothing by itself.
#
# Failures end the script: through its own die() when it has one (so each
# keeps its way of saying so), else with "SCRIPT: what failed" on stderr.
#
# Processes. Every process started here is recorded as "name pid starttime"
# in the file named by $processes (the caller sets it). The start time, the
# kernel's field 22 of /proc/PID/stat, tells a process apart from a later one
# that got the same PID: ending by record never hits a stranger.
#
#   start_time PID             its start time; fails once it has ended
#   record NAME PID            appends its record
#   recorded_pid NAME          the PID of NAME's newest record that still runs
#   spawn WHERE NAME LOG CMD...
#                              CMD in the background in a session of its own,
#                              standard input from /dev/null, output appended
#                              to LOG, in the namespaces of the anchor WHERE
#                              ("" for this process's own), recorded;
#                              $spawned is its PID
#   end_process PID STARTTIME  TERM, KILL after 5 s; then the same for the
#                              children it had, should any outlive it
#   end_recorded [NAME]        ends NAME's recorded processes, or every
#                              recorded one, the last started first
#
# Namespaces. An anchor is a process asleep in namespaces of its own that
# others enter by its PID.
#
#   start_anchor DIR NAME [UNSHARE-OPTION...]
#                              new mount and network namespaces (and what the
#                              options add, e.g. --uts) with a sysfs of their
#                              own, /proc remounted and lo up; sets NAME_PID
#                              (upper case, "-" as "_") and records anchor-NAME
#   at WHERE CMD...            CMD in the network, mount and UTS namespaces of
#                              the anchor WHERE; "" runs it here
#   plug FAB BRIDGE NAME WHERE PEER
#                              a veth pair: NAME a port of BRIDGE in FAB's
#                              namespace, PEER in WHERE's; both up
#   mount_point DIR PATH       PATH made a directory if the host lacks it (a
#                              bind mount needs one), noted in DIR/made-mount-points
#   remove_mount_points FILE   removes the directories FILE notes that no
#                              process mounts anything on any more
#
# MariaDB and Kamailio.
#
#   mariadb_client WHERE SOCKET ARG...
#                              the mariadb client as root over SOCKET ("": the
#                              server's default socket, with its defaults)
#   mariadb_datadir WHERE DATADIR LOG [USER]
#                              a new data directory: root over the socket only,
#                              no test database; owned by USER (default root);
#                              its temporary directory DATADIR.tmp beside it
#   mariadb_start WHERE NAME LOG SOCKET MARIADBD-ARG...
#                              starts mariadbd (spawn) and waits until root
#                              gets an answer over SOCKET; with --datadir=D
#                              and no --tmpdir, its temporary directory is D.tmp
#   kamailio_database WHERE SOCKET
#                              the database kamailio from Kamailio's own schema
#                              (/usr/share/kamailio/mysql/*-create.sql) and
#                              the views over dialplan that Kamailio serves
#                              DID numbers from (common/kamailio/did_routing.sql)
#   kamailio_proxy_cfg OPTION...
#                              the demo host's Kamailio configuration (see there)
#   cidr_network ADDRESS/LENGTH
#                              the network of that address (10.231.7.0/24)
#
# The tenant network's firewall.
#
#   tenant_firewall_rules INTERFACE
#                              nftables rules (for nft -f) by which the
#                              tenants on INTERFACE reach this host only for
#                              SIP, DHCP and DNS (see there)
#   kamailio_check WHERE CFG LOG
#   kamailio_wait WHERE CTL [PID [LOG [SECONDS]]]
#                              until `kamcmd -s unixs:CTL core.version` answers
#                              (at most SECONDS, default 10); fails at once
#                              should PID end, showing the end of LOG
#   kamailio_start WHERE NAME LOG CFG CTL [KAMAILIO-ARG...]
#                              checks CFG, starts `kamailio -f CFG -DD -E ARG...`
#                              (spawn) and waits for its control socket CTL
#
# Apache.
#
#   self_signed_cert DIR FQDN  the certificate and key the sites expect
#   apache_copy DEST CERTS LISTEN...
#                              a private copy of /etc/apache2 (see there)
#   apache_start WHERE NAME DEST
#                              Apache on that copy, recorded
#
# The tool.
#
#   demo_tool TOP BINARY       BINARY when it is there, else the tool built
#                              (Release, no tests) in TOP/build-demo; the
#                              path is $tool

services_fail() {
  if declare -F die >/dev/null; then
    die "$@"
  fi
  echo "$(basename "$0"): $*" >&2
  exit 1
}

# --------------------------------------------------------------------------
# Processes

# A process that has ended but is not reaped yet (a zombie) has none.
start_time() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  [ "$1" != Z ] || return 1
  echo "${20}"
}

record() { # name pid
  local started
  started=$(start_time "$2") || services_fail "$1 (pid $2) ended at once"
  echo "$1 $2 $started" >>"${processes:?the caller names its record file}"
}

recorded_pid() { # name
  local name pid started found=
  [ -f "${processes:?}" ] || return 1
  while read -r name pid started; do
    if [ "$name" = "$1" ] && [ "$(start_time "$pid" || true)" = "$started" ]; then
      found=$pid
    fi
  done <"$processes"
  [ -n "$found" ] || return 1
  echo "$found"
}

spawn() { # where name log command...
  local where=$1 name=$2 log=$3
  shift 3
  # setsid does not fork here (no job control, so the background child is
  # no group leader) and nsenter execs: $! is the command itself.
  if [ -n "$where" ]; then
    setsid nsenter -t "$where" -n -m -u "$@" </dev/null >>"$log" 2>&1 &
  else
    setsid "$@" </dev/null >>"$log" 2>&1 &
  fi
  spawned=$!
  record "$name" "$spawned"
}

# TERM, then KILL after a grace period; returns once it has ended.
end_one() { # pid starttime
  local pid=$1 started=$2
  [ "$(start_time "$pid" || true)" = "$started" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    [ "$(start_time "$pid" || true)" = "$started" ] || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    [ "$(start_time "$pid" || true)" = "$started" ] || return 0
    sleep 0.1
  done
}

# A daemon's children normally end with it; those of one that had to be
# killed (Kamailio's, say) would live on without it.
end_process() { # pid starttime
  local pid=$1 started=$2 child children=()
  [ "$(start_time "$pid" || true)" = "$started" ] || return 0
  for child in $(ps -o pid= --ppid "$pid" 2>/dev/null || true); do
    children+=("$child $(start_time "$child" || echo -)")
  done
  end_one "$pid" "$started"
  for child in "${children[@]}"; do
    # shellcheck disable=SC2086
    end_one $child
  done
}

# shellcheck disable=SC2120
end_recorded() { # [name]
  local name pid started
  [ -f "${processes:?}" ] || return 0
  tac "$processes" | while read -r name pid started; do
    if [ -z "${1:-}" ] || [ "$name" = "$1" ]; then
      end_process "$pid" "$started"
    fi
  done
}

# --------------------------------------------------------------------------
# Namespaces

# The anchor moves /sys aside and mounts a sysfs of its network namespace
# (the cgroup tree moved back under it, for LXD), remounts /proc, brings lo
# up and then sleeps; propagation is private, so nothing mounted in it
# reaches the host.
start_anchor() { # dir name [unshare options...]
  local dir=$1 name=$2
  shift 2
  local ns_dir=$dir/$name pid var
  mkdir -p "$ns_dir/cgroup"
  # shellcheck disable=SC2016
  setsid unshare -m -n "$@" --propagation private bash -c '
    set -e
    mount --move /sys/fs/cgroup "$1/cgroup"
    umount -l /sys
    mount -t sysfs sysfs /sys
    mount --move "$1/cgroup" /sys/fs/cgroup
    mount -t securityfs securityfs /sys/kernel/security 2>/dev/null || true
    mount -t proc proc /proc
    ip link set lo up
    touch "$1/ready"
    exec sleep infinity' anchor "$ns_dir" </dev/null >"$ns_dir/anchor.log" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    [ -e "$ns_dir/ready" ] && break
    kill -0 "$pid" 2>/dev/null || services_fail "anchor $name failed: $(cat "$ns_dir/anchor.log")"
    sleep 0.05
  done
  [ -e "$ns_dir/ready" ] || services_fail "anchor $name not ready"
  # The process is sleep itself by now (exec), still with the same PID.
  record "anchor-$name" "$pid"
  var=${name^^}
  printf -v "${var//-/_}_PID" '%s' "$pid"
}

at() { # where command...
  local where=$1
  shift
  if [ -n "$where" ]; then
    nsenter -t "$where" -n -m -u "$@"
  else
    "$@"
  fi
}

plug() { # fab bridge name where peer
  at "$1" ip link add "$3" type veth peer name "$5" netns "$4"
  at "$1" ip link set "$3" master "$2" up
  at "$4" ip link set "$5" up
}

mount_point() { # dir path
  if [ ! -e "$2" ]; then
    mkdir -p "$2"
    echo "$2" >>"$1/made-mount-points"
  fi
}

# rmdir of a directory that another mount namespace mounts on would succeed
# and detach that mount from under whoever uses it: only unused ones go.
remove_mount_points() { # file
  local path
  [ -f "$1" ] || return 0
  while read -r path; do
    if ! cat /proc/[0-9]*/mountinfo 2>/dev/null | awk -v p="$path" '$5 == p {f = 1} END {exit !f}'; then
      rmdir "$path" 2>/dev/null || true
    fi
  done <"$1"
}

# --------------------------------------------------------------------------
# MariaDB

mariadb_client() { # where socket args...
  local where=$1 socket=$2
  shift 2
  if [ -n "$socket" ]; then
    at "$where" mariadb --no-defaults -S "$socket" "$@"
  else
    at "$where" mariadb "$@"
  fi
}

mariadb_datadir() { # where datadir log [user]
  # A temporary directory of its own: MariaDB names its temporary tables by
  # process and counter, and two servers made at once in one /tmp collide.
  mkdir -p "$2.tmp"
  chown "${4:-root}" "$2.tmp"
  at "$1" mariadb-install-db --no-defaults --datadir="$2" --user="${4:-root}" \
    --auth-root-authentication-method=socket --skip-test-db --tmpdir="$2.tmp" >"$3" 2>&1 ||
    services_fail "mariadb-install-db failed: $(tail -n 5 "$3")"
}

mariadb_start() { # where name log socket mariadbd-args...
  local where=$1 name=$2 log=$3 socket=$4 arg datadir="" tmpdir=""
  shift 4
  # The temporary directory mariadb_datadir made beside the data, unless
  # the arguments name one.
  for arg in "$@"; do
    case $arg in
      --datadir=*) datadir=${arg#--datadir=} ;;
      --tmpdir=*) tmpdir=${arg#--tmpdir=} ;;
    esac
  done
  if [ -z "$tmpdir" ] && [ -n "$datadir" ] && [ -d "$datadir.tmp" ]; then
    set -- "$@" --tmpdir="$datadir.tmp"
  fi
  spawn "$where" "$name" "$log" mariadbd "$@"
  local pid=$spawned started
  started=$(start_time "$pid" || true)
  for _ in $(seq 300); do
    if [ "$(start_time "$pid" || true)" != "$started" ]; then
      services_fail "mariadbd ($name) ended: $(tail -n 5 "$log")"
    fi
    mariadb_client "$where" "$socket" -N -e 'SELECT 1' >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  services_fail "mariadbd ($name) does not answer on $socket: $(tail -n 5 "$log")"
}

kamailio_database() { # where socket
  local part
  mariadb_client "$1" "$2" -e 'CREATE DATABASE IF NOT EXISTS kamailio CHARACTER SET latin1' ||
    services_fail "cannot create the database kamailio"
  for part in standard domain dispatcher dialplan; do
    mariadb_client "$1" "$2" kamailio <"/usr/share/kamailio/mysql/$part-create.sql" ||
      services_fail "loading Kamailio's $part schema failed"
  done
  mariadb_client "$1" "$2" kamailio <"$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)/common/kamailio/did_routing.sql" ||
    services_fail "creating the DID routing views failed"
}

# --------------------------------------------------------------------------
# Kamailio

# kamailio_proxy_cfg OPTION...: the demo host's SIP proxy on standard output.
# Tenant domains and DIDs come from the database that zarn-lxc keeps, each
# sent to its tenant's PBX through the dispatcher: a number goes to the set
# named by the tenant did of the rule that wins it (route DID_LOOKUP: an
# exact number from the hash table "did", else the longest prefix from the
# tree "did_prefix", else the first glob of dialplan 1, each loaded from a
# view of common/kamailio/did_routing.sql), a request for a tenant's domain to the
# set named by the domain's setid.
#   --listen SOCKET    a listen line (repeatable)
#   --mhomed 0|1       default 1: a request leaves from the socket whose
#                      address the route to the next hop chooses
#   --db URL           domain, dispatcher, dialplan, htable and mtree's
#                      database (default mysql://root@localhost/kamailio)
#   --ctl SOCKET       the control socket (default unix:/var/run/kamailio/kamailio_ctl)
#   --children N       UDP worker processes (default 2)
#   --did-hash-size N  2^N slots in the hash of exact numbers (default 20:
#                      about a million numbers; one slot per number or two)
#   --tenant-network CIDR
#                      the tenant network (repeatable): a request from an
#                      address in it is a tenant's (route TENANT_REQUEST);
#                      without one, every request is treated as a carrier's
#   --pike-density N   requests one tenant address may send in a sampling
#                      unit of 2 s before pike blocks it (default 60)
#   --log-stderr       log to standard error (a foreground Kamailio's log)
#   --comment TEXT     a comment line at the top (repeatable)
#   --global LINE      one more core setting (repeatable)
#   --module NAME      one more module, loaded after the others (repeatable)
#   --modparam LINE    one more module parameter line (repeatable)
#   --routing did|dialplan
#                      did (default): all of the above. dialplan leaves out
#                      the DID tables (htable, mtree, pike, the views) and the
#                      relay settings (mhomed, the control socket's body
#                      sizes), matches numbers against dialplan 1 of the table
#                      itself and answers 404 (a Kamailio whose memory a bench
#                      measures, the demo host's other modules loaded); its
#                      --modparam lines come last.
kamailio_proxy_cfg() {
  local listen=() mhomed=1 db=mysql://root@localhost/kamailio
  local ctl=unix:/var/run/kamailio/kamailio_ctl log_stderror=no workers=2 hash_size=20
  local comments=() globals=() more_modules=() modparams=() line
  local tenant_networks=() pike_density=60 network routing=did
  while [ $# -gt 0 ]; do
    case $1 in
      --log-stderr)
        log_stderror=yes
        shift
        continue
        ;;
      --comment) comments+=("$2") ;;
      --listen) listen+=("$2") ;;
      --mhomed) mhomed=$2 ;;
      --db) db=$2 ;;
      --ctl) ctl=$2 ;;
      --children) workers=$2 ;;
      --did-hash-size) hash_size=$2 ;;
      --tenant-network) tenant_networks+=("$(cidr_network "$2")") ;;
      --pike-density) pike_density=$2 ;;
      --global) globals+=("$2") ;;
      --module) more_modules+=("$2") ;;
      --modparam) modparams+=("$2") ;;
      --routing) routing=$2 ;;
      *) services_fail "kamailio_proxy_cfg: unknown option $1" ;;
    esac
    shift 2
  done
  local modules=(db_mysql ctl tm sl pv xlog maxfwd textops domain dispatcher dialplan)
  case $routing in
    did) modules+=(htable mtree pike) ;;
    dialplan) ;;
    *) services_fail "kamailio_proxy_cfg: no routing $routing (did or dialplan)" ;;
  esac
  printf '#!KAMAILIO\n'
  for line in "${comments[@]}"; do printf '# %s\n' "$line"; done
  printf '%s\n' "debug=2" "log_stderror=$log_stderror" "children=$workers"
  for line in "${listen[@]}"; do printf 'listen=%s\n' "$line"; done
  [ "$routing" != did ] || printf 'mhomed=%s\n' "$mhomed"
  printf '%s\n' "dns=no" "rev_dns=no" "use_dns_cache=no"
  for line in "${globals[@]}"; do printf '%s\n' "$line"; done
  printf 'mpath="/usr/lib/x86_64-linux-gnu/kamailio/modules/"\n'
  for line in "${modules[@]}" "${more_modules[@]}"; do
    printf 'loadmodule "%s.so"\n' "$line"
  done
  printf 'modparam("ctl", "binrpc", "%s")\n' "$ctl"
  if [ "$routing" = did ]; then
    printf '%s\n' 'modparam("ctl", "binrpc_max_body_size", 4096)' \
      'modparam("ctl", "binrpc_struct_max_body_size", 4096)'
    for line in "${modparams[@]}"; do printf '%s\n' "$line"; done
  fi
  cat <<EOF
modparam("domain", "db_url", "$db")
modparam("domain", "register_myself", 0)
modparam("dispatcher", "db_url", "$db")
modparam("dispatcher", "ds_ping_interval", 0)
modparam("dialplan", "db_url", "$db")
EOF
  if [ "$routing" = dialplan ]; then
    printf '%s\n' "modparam(\"dialplan\", \"attrs_pvar\", \"\$var(dpattrs)\")"
    for line in "${modparams[@]}"; do printf '%s\n' "$line"; done
    cat <<'EOF'

request_route {
	if ($rU != $null && dp_match("1", "$rU")) {
		sl_send_reply("404", "No destination for number");
		exit;
	}
	sl_send_reply("404", "Not here");
}
EOF
    return
  fi
  cat <<EOF
modparam("dialplan", "table_name", "zarn_did_glob")
modparam("dialplan", "attrs_pvar", "\$var(dpattrs)")
# DID routing: the views load whole at start and at each reload; a read of
# a million rows takes longer than db_mysql's default (3 x 2 s).
modparam("db_mysql", "timeout_interval", 30)
modparam("htable", "db_url", "$db")
modparam("htable", "htable", "did=>size=$hash_size;dbtable=zarn_did_exact;cols='number,tenant';")
modparam("mtree", "db_url", "$db")
modparam("mtree", "mtree", "name=did_prefix;dbtable=zarn_did_prefix;cols='prefix,tenant';type=0;")
modparam("mtree", "mt_ignore_duplicates", 1)
# Tenants: the set of the dispatcher destination a request came from, and a
# bounded rate per tenant address (blocked from about N requests in 2 s on,
# at most 3 N; unblocked once it slows down).
modparam("dispatcher", "setid_pvname", "\$avp(tenant_setid)")
modparam("pike", "sampling_time_unit", 2)
modparam("pike", "reqs_density_per_unit", $pike_density)
modparam("pike", "remove_latency", 4)

# The tenant did that a number belongs to, in \$vn(did_tenant) (\$null and a
# negative return when none): an exact number, else the longest prefix of
# its leading digits, else the first glob of dialplan 1 (by priority, then
# by row order).
route[DID_LOOKUP] {
	\$vn(did_tenant) = \$null;
	if (\$rU == \$null) {
		return -1;
	}
	\$vn(did_tenant) = \$sht(did=>\$rU);
	if (\$vn(did_tenant) != \$null) {
		return 1;
	}
	if (\$rU =~ "^[0-9]") {
		\$var(did_digits) = \$(rU{re.subst,/^([0-9]+).*/\\1/});
		if (mt_match("did_prefix", "\$var(did_digits)", "0")) {
			\$vn(did_tenant) = \$avp(s:tvalue);
			return 1;
		}
	}
	if (dp_match("1", "\$rU")) {
		\$vn(did_tenant) = \$var(dpattrs);
		return 1;
	}
	return -1;
}

EOF
  printf '# 1 when the request came from the tenant network.\nroute[TENANT_SOURCE] {\n'
  for network in "${tenant_networks[@]}"; do
    printf '\tif (src_ip == %s) {\n\t\treturn 1;\n\t}\n' "$network"
  done
  printf '\treturn -1;\n}\n'
  cat <<EOF

# A tenant speaks for itself only. Its source address must be a tenant's
# registered address (a dispatcher destination, in any set, any port), and
# its From domain one of the domains of that same tenant (the domain rows of
# the did whose setid is the source's set): else 403. What it asserts of its
# caller's identity is dropped. Each tenant address is held to a bounded
# rate (pike): beyond it, its requests are dropped without an answer.
route[TENANT_REQUEST] {
	if (!pike_check_req()) {
		exit;
	}
	if (!ds_is_from_list("-1", "3")) {
		sl_send_reply("403", "Not a registered tenant address");
		exit;
	}
	if (!lookup_domain("\$fd", "from_") || \$avp(from_setid) != \$avp(tenant_setid)) {
		sl_send_reply("403", "From domain is not the tenant's own");
		exit;
	}
	remove_hf("P-Asserted-Identity");
	remove_hf("P-Preferred-Identity");
}

request_route {
	if (!mf_process_maxfwd_header("10")) {
		sl_send_reply("483", "Too Many Hops");
		exit;
	}
	if (route(TENANT_SOURCE)) {
		route(TENANT_REQUEST);
	}
	if (route(DID_LOOKUP)) {
		if (!ds_select_dst("\$vn(did_tenant)", "4")) {
			sl_send_reply("404", "No destination for number");
			exit;
		}
		t_relay();
		exit;
	}
	if (lookup_domain("\$rd", "dom_")) {
		if (!ds_select_dst("\$avp(dom_setid)", "4")) {
			sl_send_reply("404", "No destination for domain");
			exit;
		}
		t_relay();
		exit;
	}
	sl_send_reply("404", "Not here");
}
EOF
}

# cidr_network ADDRESS/LENGTH: the network of that address, e.g.
# 10.231.7.1/24 gives 10.231.7.0/24 (a bare address gives ADDRESS/32).
cidr_network() {
  local address=${1%/*} length=32 a b c d value mask
  case $1 in */*) length=${1#*/} ;; esac
  IFS=. read -r a b c d <<<"$address"
  value=$(((a << 24) | (b << 16) | (c << 8) | d))
  mask=$(((0xffffffff << (32 - length)) & 0xffffffff))
  value=$((value & mask))
  printf '%d.%d.%d.%d/%d\n' $((value >> 24)) $(((value >> 16) & 255)) $(((value >> 8) & 255)) \
    $((value & 255)) "$length"
}

kamailio_check() { # where cfg log
  at "$1" kamailio -c -f "$2" >"$3" 2>&1 || services_fail "kamailio -c -f $2: $(tail -n 5 "$3")"
}

kamailio_wait() { # where ctl [pid [log [seconds]]]
  local where=$1 ctl=$2 pid=${3:-} log=${4:-} seconds=${5:-10} started=''
  [ -z "$pid" ] || started=$(start_time "$pid" || true)
  for _ in $(seq $((seconds * 10))); do
    at "$where" kamcmd -s "unixs:$ctl" core.version >/dev/null 2>&1 && return 0
    if [ -n "$pid" ] && [ "$(start_time "$pid" || true)" != "$started" ]; then
      services_fail "kamailio ended before its control socket $ctl answered${log:+: $(tail -n 5 "$log")}"
    fi
    sleep 0.1
  done
  services_fail "kamailio does not answer on $ctl${log:+: $(tail -n 5 "$log")}"
}

kamailio_start() { # where name log cfg ctl [kamailio args...]
  local where=$1 name=$2 log=$3 cfg=$4 ctl=$5
  shift 5
  kamailio_check "$where" "$cfg" "$log"
  # A runtime directory of its own beside its configuration: never the
  # host's /run/kamailio, which another Kamailio may be using.
  mkdir -p "$(dirname "$cfg")/kamailio-run"
  spawn "$where" "$name" "$log" kamailio -f "$cfg" -DD -E -Y "$(dirname "$cfg")/kamailio-run" "$@"
  kamailio_wait "$where" "$ctl" "$spawned" "$log"
}

# --------------------------------------------------------------------------
# The tenant network's firewall

# tenant_firewall_rules INTERFACE: the table inet zarn_lxc_tenants, made anew
# in one nft transaction. What arrives on INTERFACE (the tenant network) for
# this host itself passes only to SIP (udp and tcp 5060), DHCP (udp 67, and
# 547 for DHCPv6) and DNS (udp and tcp 53), plus IPv6 neighbour discovery;
# the answers to what the host sent the tenants (Kamailio relaying a call,
# Apache proxying a page) pass as part of their connections; everything else
# is dropped. It filters what is delivered to the host only: traffic between
# tenants, and what the host forwards, are other tables' business.
tenant_firewall_rules() {
  local interface=${1:?tenant_firewall_rules: no interface}
  cat <<EOF
table inet zarn_lxc_tenants
delete table inet zarn_lxc_tenants
table inet zarn_lxc_tenants {
	chain input {
		type filter hook input priority filter; policy accept;
		iifname "$interface" jump from_tenants
	}
	chain from_tenants {
		ct state established,related accept
		udp dport { 53, 67, 547, 5060 } accept
		tcp dport { 53, 5060 } accept
		icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-solicit } accept
		drop
	}
}
EOF
}

# --------------------------------------------------------------------------
# Apache

# self_signed_cert DIR FQDN: DIR/pbx_cert.crt and DIR/pbx_key.key (mode
# 0600), where the tenant sites and the default HTTPS site expect them under
# /etc/apache2/certs, self-signed for FQDN and *.FQDN.
self_signed_cert() {
  mkdir -p "$1"
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=$2" \
    -addext "subjectAltName=DNS:$2,DNS:*.$2" -keyout "$1/pbx_key.key" \
    -out "$1/pbx_cert.crt" >"$1/openssl.log" 2>&1 ||
    services_fail "openssl req: $(cat "$1/openssl.log")"
  chmod 600 "$1/pbx_key.key"
}

# apache_copy DEST CERTS LISTEN...: a copy of /etc/apache2 at DEST for a
# private server: no tenant site, the default HTTPS site of scripts/ (enabled
# by apache_start with the stock port-80 site), Listen on each LISTEN
# (address:port; those on 443 inside ssl_module), the certificate and key of
# CERTS (self_signed_cert) in its certs/, and its run, lock and log
# directories under DEST.
apache_copy() {
  local dest=$1 certs=$2 listen top_dir
  shift 2
  case $dest in "" | /) services_fail "apache_copy: no destination" ;; esac
  top_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
  rm -rf "$dest"
  cp -a /etc/apache2 "$dest"
  find "$dest/sites-enabled" -mindepth 1 -delete
  find "$dest/sites-available" -name 'container-*' -delete
  {
    for listen in "$@"; do
      case $listen in *:443) ;; *) printf 'Listen %s\n' "$listen" ;; esac
    done
    printf '<IfModule ssl_module>\n'
    for listen in "$@"; do
      case $listen in *:443) printf '\tListen %s\n' "$listen" ;; esac
    done
    printf '</IfModule>\n'
  } >"$dest/ports.conf"
  {
    printf 'export APACHE_RUN_DIR=%s/run\n' "$dest"
    printf 'export APACHE_PID_FILE=%s/run/apache2.pid\n' "$dest"
    printf 'export APACHE_LOCK_DIR=%s/lock\n' "$dest"
    printf 'export APACHE_LOG_DIR=%s/log\n' "$dest"
  } >>"$dest/envvars"
  mkdir -p "$dest/run" "$dest/lock" "$dest/log"
  rm -rf "$dest/certs"
  mkdir -p "$dest/certs"
  install -m 0644 "$certs/pbx_cert.crt" "$dest/certs/"
  install -m 0600 "$certs/pbx_key.key" "$dest/certs/"
  install -m 0644 "$top_dir/scripts/000-default-https.conf" "$dest/sites-available/"
}

# apache_start WHERE NAME DEST: Apache started in WHERE, whose /etc/apache2
# the caller has bound to DEST (made by apache_copy), with the modules the
# tenant sites need; recorded under NAME.
apache_start() {
  local where=$1 name=$2 dest=$3
  at "$where" a2enmod -q rewrite proxy proxy_http proxy_wstunnel ssl >/dev/null
  at "$where" a2ensite -q 000-default-https 000-default >/dev/null
  rm -f "$dest/run/apache2.pid"
  # Started here, not by a service manager, whatever PID 1 is.
  at "$where" env APACHE_STARTED_BY_SYSTEMD=1 apache2ctl start >"$dest/log/start.log" 2>&1 ||
    services_fail "apache2ctl start: $(cat "$dest/log/start.log")"
  for _ in $(seq 100); do
    [ -s "$dest/run/apache2.pid" ] && break
    sleep 0.1
  done
  [ -s "$dest/run/apache2.pid" ] || services_fail "apache ($name) wrote no PID file"
  record "$name" "$(cat "$dest/run/apache2.pid")"
}

# --------------------------------------------------------------------------
# The tool

demo_tool() { # top binary
  tool=$2
  if [ ! -x "$tool" ]; then
    tool=$1/build-demo/zarn-lxc
    cmake -S "$1" -B "$1/build-demo" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARN_TESTS=OFF \
      >/dev/null || services_fail "cmake failed"
    ninja -C "$1/build-demo" zarn-lxc >/dev/null || services_fail "the build failed"
  fi
}
