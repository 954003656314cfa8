#!/usr/bin/env bash
# The service with several fronts, on one machine: every part in namespaces
# of its own on one private bridge, beside whatever the host itself runs
# (which this script never talks to). The tenant network 100.64.90.0/24:
#
#   fab        the bridge br0 (.1) and the one DHCP server of every container
#              (.150-.249); with m1 and m2 the LXD cluster of
#              tests/setup/cluster.sh
#   m1, m2     the LXD members (.11, .12), the project's test image imported
#              as "zarn-test", the pool "data"
#   n1-n3      a MariaDB Galera cluster (.51-.53) holding the database
#              kamailio (Kamailio's schema)
#   f1, f2     the fronts (.21, .22), each in network, mount and UTS
#              namespaces of its own: Kamailio, Apache, sshd and keepalived,
#              which puts the floating address .100 on the front with the
#              highest priority (f1 150, f2 100) whose Kamailio answers
#   carrier    (.31) sends SIP to the floating address
#
# A front is a host of the service as the tool sees one. Private to it
# (bound in its mount namespace): host name f1 (UTS); /etc/hosts with
# "127.0.1.1 pbx.example.net f1" (hostname -f: pbx.example.net, the
# service's name on every front) and the other fronts' and the nodes' names;
# /etc/resolv.conf with nameserver 127.0.0.1; /run (so /var/run/kamailio,
# kamcmd's default socket, is its own Kamailio's, and /run/zarn-lxc is
# empty); /etc/apache2 (a copy: no tenant site, the default HTTPS site, the
# certificate of pbx.example.net and *.pbx.example.net, Listen on its own and
# the floating address); /var/lib/apache2; scripts/demo-systemctl as
# /usr/bin/systemctl (systemctl reload apache2 works); /etc/zarn-lxc with the
# tool's settings and the database password (0600); /root, empty but for
# .ssh: the key pair of the fronts, authorized_keys, known_hosts and a config
# naming every front, so that `ssh f2 true` works from f1 and `ssh f1 true`
# from f2 (and no shell start-up file of the host's root runs there).
# net.ipv4.ip_nonlocal_bind is 1 in a front, so the front without the
# floating address listens on it too. Kamailio reads the database through
# db_cluster, n1 first, then n2, then n3, on both fronts: one node takes all
# the writes and serves the reads that follow them while it is up (a read on
# another node right after a commit may not see it yet).
#
# Usage:
#   ha.sh install                   the packages only
#   ha.sh up DIR                    builds it all under DIR (on disk)
#   ha.sh down DIR                  ends what up started; safe to repeat and
#                                   after a half-failed up
#   ha.sh run DIR NAME CMD...       CMD in NAME's namespaces (f1 f2 n1 n2 n3
#                                   carrier m1 m2 fab); on a front with HOME=/root
#                                   and LXD_DIR at the member it talks to (f1: m1,
#                                   f2: m2), as the tool runs there
#   ha.sh master DIR                the fronts holding the floating address
#   ha.sh front-stop DIR F          keepalived on F ended cleanly (it gives the
#                                   address up at once)
#   ha.sh front-kill-link DIR F     F's link to the bridge down
#   ha.sh front-kamailio-stop DIR F Kamailio on F ended (keepalived's check of
#                                   it fails)
#   ha.sh front-start DIR F         undoes those three; returns once the
#                                   floating address is where it belongs
#   ha.sh node-stop DIR N           mariadbd on N shut down (it leaves the cluster)
#   ha.sh node-start DIR N          started again; returns once it is Synced
#   ha.sh node-isolate DIR N        N cut off from the others (gmcast.isolate):
#                                   returns once it is non-Primary; its clients
#                                   still connect and get error 1047
#   ha.sh node-heal DIR N           back; returns once it is Primary and Synced
#   ha.sh node-silence DIR N        every packet in and out of N's namespace
#                                   dropped (nftables, loopback aside): its
#                                   clients' connections stay open and get no
#                                   answer, and the others lose it
#   ha.sh node-unsilence DIR N      the drop undone; returns once N is back in
#                                   the Primary component and Synced
#
# DIR/env is shell-sourceable with what a test needs: every anchor's PID
# (FAB_PID M1_PID M2_PID N1_PID N2_PID N3_PID F1_PID F2_PID CARRIER_PID, for
# nsenter or setns), every address (*_ADDRESS, FLOATING_ADDRESS), the
# database users and passwords, each node's socket and my.cnf, each front's
# Kamailio control socket and LXD_DIR, and the PIDs of the services as they
# run now (rewritten by every verb). DIR/processes records every process
# started here ("name pid starttime"); down ends exactly those.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
# shellcheck source=tests/setup/lib/services.sh
. "$here/lib/services.sh"
# shellcheck source=tests/setup/lib/packages.sh
. "$here/lib/packages.sh"

net=100.64.90
floating=$net.100
fqdn=pbx.example.net
fronts=(f1 f2)
nodes=(n1 n2 n3)
declare -A address=([fab]=$net.1 [m1]=$net.11 [m2]=$net.12 [f1]=$net.21 [f2]=$net.22
  [carrier]=$net.31 [n1]=$net.51 [n2]=$net.52 [n3]=$net.53)
declare -A priority=([f1]=150 [f2]=100)
declare -A member_of=([f1]=m1 [f2]=m2)
dhcp_range=150-249
# The tenants' addresses (the DHCP range lies in it); the carrier, the fronts,
# the nodes and the floating address are outside it.
tenant_network=$net.128/25
interface=tenant0

step() { printf '== %s (%ds)\n' "$*" "$SECONDS"; }
die() {
  echo "ha.sh: $*" >&2
  exit 1
}

packages=(mariadb-server mariadb-client galera-4 rsync keepalived kamailio kamailio-mysql-modules
  apache2 openssl openssh-server openssh-client sip-tester perl curl iproute2 procps nftables)

install_packages() {
  "$here/cluster.sh" install
  # Where PID 1 is an init system, Debian's packages start their services
  # at once (sshd on *:22, mariadbd, keepalived): not here, and not in the
  # host's namespaces.
  install_missing_packages --no-service-start "${packages[@]}"
}

anchor_pid() { # name
  local var=${1^^}_PID
  [ -n "${!var:-}" ] || die "no namespace $1"
  echo "${!var}"
}

load_env() {
  [ -f "$dir/env" ] || die "$dir/env missing: not an environment of up"
  # shellcheck disable=SC1091
  . "$dir/env"
}

write_env() {
  local name
  {
    printf 'HA_DIR=%s\n' "$dir"
    sed -n 's/^\(CLUSTER_DIR\|FAB_PID\|M1_PID\|M2_PID\|LXD_DIR_M1\|LXD_DIR_M2\)=/&/p' \
      "$dir/cluster.env"
    for name in "${nodes[@]}" "${fronts[@]}" carrier; do
      printf '%s_PID=%s\n' "${name^^}" "$(anchor_pid "$name")"
    done
    for name in "${!address[@]}"; do
      printf '%s_ADDRESS=%s\n' "${name^^}" "${address[$name]}"
    done
    printf 'BRIDGE_ADDRESS=%s\n' "${address[fab]}"
    printf 'FLOATING_ADDRESS=%s\nFQDN=%s\nFRONT_INTERFACE=%s\n' "$floating" "$fqdn" "$interface"
    printf 'DHCP_RANGE=%s.%s-%s.%s\n' "$net" "${dhcp_range%-*}" "$net" "${dhcp_range#*-}"
    printf 'DATABASE_NODES="%s %s %s"\n' "${address[n1]}" "${address[n2]}" "${address[n3]}"
    printf 'ZARN_DB_USER=zarn\nZARN_DB_PASSWORD=%s\n' "$(cat "$dir/secrets/zarn")"
    printf 'KAMAILIO_DB_USER=kamailio\nKAMAILIO_DB_PASSWORD=%s\n' "$(cat "$dir/secrets/kamailio")"
    for name in "${nodes[@]}"; do
      printf '%s_SOCKET=%s\n%s_CNF=%s\n' "${name^^}" "$dir/$name/mysqld.sock" "${name^^}" \
        "$dir/$name/my.cnf"
      printf 'MARIADBD_%s_PID=%s\n' "${name^^}" "$(recorded_pid "mariadbd-$name" || true)"
    done
    for name in "${fronts[@]}"; do
      printf '%s_KAMAILIO_CTL=%s\n' "${name^^}" "$dir/$name/run/kamailio/kamailio_ctl"
      printf '%s_LXD_DIR=%s\n' "${name^^}" "$dir/${member_of[$name]}/lxd"
      printf 'KAMAILIO_%s_PID=%s\n' "${name^^}" "$(recorded_pid "kamailio-$name" || true)"
      printf 'KEEPALIVED_%s_PID=%s\n' "${name^^}" "$(recorded_pid "keepalived-$name" || true)"
      printf 'APACHE_%s_PID=%s\n' "${name^^}" "$(recorded_pid "apache-$name" || true)"
      printf 'SSHD_%s_PID=%s\n' "${name^^}" "$(recorded_pid "sshd-$name" || true)"
    done
  } >"$dir/env.new"
  chmod 600 "$dir/env.new"
  mv "$dir/env.new" "$dir/env"
}

# --------------------------------------------------------------------------
# Galera

node_sql() { # node sql...: as root over the node's socket, tab-separated, no header
  local node=$1
  shift
  mariadb_client "$(anchor_pid "$node")" "$dir/$node/mysqld.sock" -N -B -e "$*"
}

node_status() { # node variable
  node_sql "$1" "SHOW STATUS LIKE '$2'" 2>/dev/null | cut -f2
}

# Until the node's state (wsrep_local_state_comment; "" for any) and its
# view of the cluster (wsrep_cluster_status) are the ones given.
wait_node() { # node what state cluster-status [seconds]
  local node=$1 what=$2 state=$3 cluster=$4 tenths=$((${5:-60} * 10))
  for _ in $(seq "$tenths"); do
    if { [ -z "$state" ] || [ "$(node_status "$node" wsrep_local_state_comment)" = "$state" ]; } &&
      [ "$(node_status "$node" wsrep_cluster_status)" = "$cluster" ]; then
      return 0
    fi
    sleep 0.1
  done
  die "$node not $what: $(node_status "$node" wsrep_local_state_comment)," \
    "$(node_status "$node" wsrep_cluster_status); $(tail -n 5 "$dir/$node/mariadbd.log")"
}

write_node_cnf() { # node
  local node=$1 d=$dir/$1
  mkdir -p "$d/data" "$d/tmp"
  # Its SST runs as mysql and writes the data directory and the socket's.
  chown mysql:mysql "$d" "$d/data" "$d/tmp"
  chmod 0750 "$d/data"
  cat >"$d/my.cnf" <<EOF
# Galera node $node of the several-front environment (tests/setup/ha.sh).
[mysqld]
user=mysql
datadir=$d/data
socket=$d/mysqld.sock
pid-file=$d/mysqld.pid
tmpdir=$d/tmp
bind-address=${address[$node]}
port=3306
skip-name-resolve
performance-schema=OFF
innodb-buffer-pool-size=32M
binlog-format=ROW
default-storage-engine=InnoDB
innodb-autoinc-lock-mode=2
log-bin-trust-function-creators=1
wsrep-on=ON
wsrep-provider=/usr/lib/galera/libgalera_smm.so
wsrep-cluster-name=zarn-ha
wsrep-cluster-address=gcomm://${address[n1]},${address[n2]},${address[n3]}
wsrep-node-address=${address[$node]}
wsrep-node-name=$node
wsrep-sst-method=rsync
wsrep-provider-options="gcache.size=32M"

[client]
socket=$d/mysqld.sock
EOF
}

start_node() { # node [mariadbd options...]
  local node=$1
  shift
  # --defaults-file first, as mariadbd wants it; the state transfer scripts
  # read the same file.
  mariadb_start "$(anchor_pid "$node")" "mariadbd-$node" "$dir/$node/mariadbd.log" \
    "$dir/$node/mysqld.sock" --defaults-file="$dir/$node/my.cnf" "$@"
  wait_node "$node" Synced Synced Primary 120
}

database_users() {
  local front user
  for front in "${fronts[@]}"; do
    for user in kamailio zarn; do
      node_sql n1 "CREATE USER '$user'@'${address[$front]}' IDENTIFIED BY '$(cat "$dir/secrets/$user")'"
    done
    node_sql n1 "GRANT SELECT, INSERT, UPDATE, DELETE ON kamailio.* TO 'kamailio'@'${address[$front]}'"
    # The tool makes its own tables (zarn_reload) beside Kamailio's, and
    # checks and makes the DID routing views (a scratch view to compare).
    node_sql n1 "GRANT SELECT, INSERT, UPDATE, DELETE, CREATE, CREATE VIEW, SHOW VIEW, DROP ON kamailio.* TO 'zarn'@'${address[$front]}'"
  done
}

# --------------------------------------------------------------------------
# Fronts

front_files() { # front
  local front=$1 d=$dir/$1 other node
  mkdir -p "$d/etc" "$d/etc-zarn-lxc" "$d/root/.ssh" "$d/var-lib-apache2" "$d/sshd" \
    "$d/run/kamailio" "$d/run/zarn-lxc" "$d/run/sshd" "$d/run/lock"
  chmod 0755 "$d/run" "$d/run/sshd"
  {
    printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s %s\n' "$fqdn" "$front"
    for other in "${fronts[@]}" "${nodes[@]}"; do
      [ "$other" = "$front" ] || printf '%s\t%s\n' "${address[$other]}" "$other"
    done
  } >"$d/etc/hosts"
  printf 'nameserver 127.0.0.1\n' >"$d/etc/resolv.conf"
  chmod 644 "$d/etc/hosts" "$d/etc/resolv.conf"

  cat >"$d/etc-zarn-lxc/zarn-lxc.conf" <<EOF
proxy_interface = $interface
proxy_address = $floating
fronts = ${fronts[*]}
database_nodes = ${address[n1]} ${address[n2]} ${address[n3]}
database_user = zarn
database_password_file = /etc/zarn-lxc/database-password
storage_pool = data
EOF
  install -m 0600 "$dir/secrets/zarn" "$d/etc-zarn-lxc/database-password"

  # The fronts' key pair, and every front's host key known by name and address.
  chmod 0700 "$d/root" "$d/root/.ssh"
  install -m 0600 "$dir/ssh/id_ed25519" "$d/root/.ssh/"
  install -m 0644 "$dir/ssh/id_ed25519.pub" "$d/root/.ssh/"
  install -m 0600 "$dir/ssh/id_ed25519.pub" "$d/root/.ssh/authorized_keys"
  {
    for other in "${fronts[@]}"; do
      printf 'Host %s\n  HostName %s\n' "$other" "${address[$other]}"
    done
    printf 'Host *\n  User root\n  IdentityFile /root/.ssh/id_ed25519\n'
    printf '  UserKnownHostsFile /root/.ssh/known_hosts\n  StrictHostKeyChecking yes\n'
  } >"$d/root/.ssh/config"
  for other in "${fronts[@]}"; do
    printf '%s,%s %s\n' "$other" "${address[$other]}" \
      "$(cut -d' ' -f1,2 "$dir/$other/sshd/ssh_host_ed25519_key.pub")"
  done >"$d/root/.ssh/known_hosts"
  chmod 0600 "$d/root/.ssh/config" "$d/root/.ssh/known_hosts"
  cat >"$d/sshd/sshd_config" <<EOF
# sshd of front $front: its own address only, root by key only.
ListenAddress ${address[$front]}:22
HostKey $d/sshd/ssh_host_ed25519_key
PidFile $d/sshd/sshd.pid
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
AuthorizedKeysFile /root/.ssh/authorized_keys
PrintMotd no
Subsystem sftp /usr/lib/openssh/sftp-server
EOF

  apache_copy "$d/apache2" "$dir/certs" "${address[$front]}:80" "$floating:80" \
    "${address[$front]}:443" "$floating:443"

  # Kamailio: the demo host's routing, on the front's own address and on the
  # floating one (bound while another front holds it). mhomed=0: a request
  # relayed to a tenant leaves from the socket it came in on, the floating
  # address, with it in Via, so the tenant's answers follow the address.
  local connections=() cluster="" weight=9
  for node in "${nodes[@]}"; do
    connections+=(--modparam "modparam(\"db_cluster\", \"connection\", \"c$node=>mysql://kamailio:$(
      cat "$dir/secrets/kamailio")@${address[$node]}/kamailio\")")
    cluster+="${cluster:+;}c$node=${weight}s${weight}s"
    weight=$((weight - 1))
  done
  kamailio_proxy_cfg \
    --comment "Kamailio of front $front (tests/setup/ha.sh): its own and the floating address;" \
    --comment "the database through db_cluster, the nodes in turn." \
    --listen "udp:${address[$front]}:5060" --listen "udp:$floating:5060" --mhomed 0 \
    --tenant-network "$tenant_network" \
    --log-stderr --global "ip_free_bind=1" --global "server_header=\"Server: zarn front $front\"" \
    --module db_cluster "${connections[@]}" \
    --modparam "modparam(\"db_cluster\", \"cluster\", \"k=>$cluster\")" --db cluster://k \
    >"$d/kamailio.cfg"

  cat >"$d/keepalived.conf" <<EOF
# keepalived of front $front: the floating address on the front of the highest
# priority whose Kamailio answers on its control socket.
global_defs {
  router_id $front
  script_user root
  enable_script_security
}
vrrp_script kamailio {
  script "/usr/sbin/kamcmd -s unixs:/var/run/kamailio/kamailio_ctl core.uptime"
  interval 1
  fall 2
  rise 1
}
vrrp_instance service {
  state BACKUP
  interface $interface
  virtual_router_id 90
  priority ${priority[$front]}
  advert_int 1
  virtual_ipaddress {
    $floating/24 dev $interface
  }
  track_script {
    kamailio
  }
}
EOF
}

front_mounts() { # front
  local front=$1 d=$dir/$1 pid
  pid=$(anchor_pid "$front")
  at "$pid" sh -e -c '
    d=$1 top=$2 front=$3
    mount --bind "$d/run" /run
    mount --bind "$d/etc/hosts" /etc/hosts
    mount --bind "$d/etc/resolv.conf" /etc/resolv.conf
    mount --bind "$d/apache2" /etc/apache2
    mount --bind "$d/var-lib-apache2" /var/lib/apache2
    mount --bind "$top/scripts/demo-systemctl" /usr/bin/systemctl
    mount --bind "$d/etc-zarn-lxc" /etc/zarn-lxc
    mount --bind "$d/root" /root
    hostname "$front"
    sysctl -q -w net.ipv4.ip_nonlocal_bind=1' front "$d" "$top" "$front"
}

start_kamailio() { # front
  local front=$1
  kamailio_start "$(anchor_pid "$front")" "kamailio-$front" "$dir/$front/kamailio.log" \
    "$dir/$front/kamailio.cfg" "$dir/$front/run/kamailio/kamailio_ctl" -m 64 -M 8
}

start_keepalived() { # front
  local front=$1 d=$dir/$1
  spawn "$(anchor_pid "$front")" "keepalived-$front" "$d/keepalived.log" \
    keepalived -n -l -D -P -f "$d/keepalived.conf" -p "$d/keepalived.pid" -r "$d/vrrp.pid"
}

start_sshd() { # front
  local front=$1 pid
  pid=$(anchor_pid "$front")
  spawn "$pid" "sshd-$front" "$dir/$front/sshd/sshd.log" /usr/sbin/sshd -D -e \
    -f "$dir/$front/sshd/sshd_config"
  for _ in $(seq 100); do
    [ -n "$(at "$pid" ss -Hltn "sport = :22")" ] && return 0
    sleep 0.05
  done
  die "sshd on $front does not listen: $(cat "$dir/$front/sshd/sshd.log")"
}

holds_floating() { # front
  at "$(anchor_pid "$1")" ip -4 -o addr show dev "$interface" | grep -q " $floating/"
}

master() {
  local front holders=()
  for front in "${fronts[@]}"; do
    if holds_floating "$front"; then holders+=("$front"); fi
  done
  echo "${holders[*]}"
}

# The front that should hold the floating address now: the first (highest
# priority) whose link is up and whose Kamailio and keepalived run.
expected_master() {
  local front
  for front in "${fronts[@]}"; do
    if recorded_pid "kamailio-$front" >/dev/null && recorded_pid "keepalived-$front" >/dev/null &&
      at "$FAB_PID" ip -o link show "$front-0" | grep -q 'state UP'; then
      echo "$front"
      return 0
    fi
  done
}

wait_master() {
  local expected
  expected=$(expected_master)
  [ -n "$expected" ] || die "no front can hold the floating address"
  for _ in $(seq 300); do
    [ "$(master)" = "$expected" ] && return 0
    sleep 0.1
  done
  die "the floating address is on '$(master)', not on $expected"
}

# --------------------------------------------------------------------------

check_installed() {
  local package
  for package in "${packages[@]}" lxd lxd-client dnsmasq-base; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      die "package $package missing (tests/setup/ha.sh install)"
  done
  # Bind mounts need their mount points; the host's /etc/resolv.conf and
  # /etc/hosts must be files for a file to be bound over them.
  [ ! -L /etc/resolv.conf ] && [ ! -L /etc/hosts ] ||
    die "/etc/resolv.conf or /etc/hosts is a symbolic link here; a front cannot bind its own"
}

up() {
  check_installed
  [ ! -e "$dir/processes" ] || die "$dir is in use (down first)"
  mkdir -p "$dir"
  chmod 0711 "$dir"
  # Helpers in the background end with up, however it ends; what they
  # started is recorded for down.
  helpers=()
  trap 'for h in "${helpers[@]}"; do kill "$h" 2>/dev/null || true; done' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM

  # What needs no network goes on while the cluster comes up.
  mkdir -p "$dir/secrets" "$dir/ssh" "$dir/n1"
  chmod 0700 "$dir/secrets" "$dir/ssh"
  local user front node
  for user in kamailio zarn; do
    openssl rand -hex 16 >"$dir/secrets/$user"
  done
  write_node_cnf n1
  mariadb_datadir "" "$dir/n1/data" "$dir/n1/install.log" mysql &
  local install_db=$!
  helpers+=("$install_db")
  ssh-keygen -q -t ed25519 -N '' -C "zarn-ha fronts" -f "$dir/ssh/id_ed25519"
  for front in "${fronts[@]}"; do
    mkdir -p "$dir/$front/sshd"
    ssh-keygen -q -t ed25519 -N '' -C "$front" -f "$dir/$front/sshd/ssh_host_ed25519_key"
  done
  self_signed_cert "$dir/certs" "$fqdn"

  step "the LXD cluster (tests/setup/cluster.sh)"
  "$here/cluster.sh" up "$dir" --net "$net" --dhcp "$dhcp_range" --no-front | sed 's/^/   /' ||
    die "cluster.sh up failed"
  cp "$dir/env" "$dir/cluster.env"
  . "$dir/cluster.env"
  processes=$dir/processes

  step "namespaces n1 n2 n3 carrier f1 f2 on br0"
  for node in "${nodes[@]}" carrier; do
    start_anchor "$dir" "$node"
    plug "$FAB_PID" br0 "$node-0" "$(anchor_pid "$node")" eth0
    at "$(anchor_pid "$node")" ip addr add "${address[$node]}/24" dev eth0
  done
  for front in "${fronts[@]}"; do
    start_anchor "$dir" "$front" --uts
    plug "$FAB_PID" br0 "$front-0" "$(anchor_pid "$front")" "$interface"
    at "$(anchor_pid "$front")" ip addr add "${address[$front]}/24" dev "$interface"
  done
  write_env

  step "Galera: n1 founds the cluster"
  wait "$install_db" || die "mariadb-install-db for n1 failed"
  start_node n1 --wsrep-new-cluster
  kamailio_database "$N1_PID" "$dir/n1/mysqld.sock"
  database_users

  # n2 and n3 join by state transfer while the fronts come up: the fronts
  # read through n1 meanwhile.
  step "Galera: n2 and n3 join; the fronts"
  write_node_cnf n2
  write_node_cnf n3
  (start_node n2 && start_node n3) >"$dir/join.log" 2>&1 &
  local joiner=$!
  helpers+=("$joiner")
  for front in "${fronts[@]}"; do
    front_files "$front"
  done
  # A mount point the host may lack is made, and bound, while no other
  # environment's down can find it unused and remove it.
  exec {mount_lock}</etc
  flock "$mount_lock"
  mount_point "$dir" /etc/zarn-lxc
  for front in "${fronts[@]}"; do
    front_mounts "$front"
  done
  exec {mount_lock}<&-
  for front in "${fronts[@]}"; do
    # The client's first call for a HOME prints a notice.
    LXD_DIR=$dir/${member_of[$front]}/lxd HOME=/root at "$(anchor_pid "$front")" lxc list \
      >/dev/null 2>&1 || true
    start_kamailio "$front"
    apache_start "$(anchor_pid "$front")" "apache-$front" "$dir/$front/apache2"
    start_sshd "$front"
    start_keepalived "$front"
  done

  step "the floating address on f1"
  wait_master
  wait "$joiner" || die "n2 or n3 did not join: $(cat "$dir/join.log")"
  write_env
  trap - EXIT INT TERM
  step "up"
}

down() {
  [ -d "$dir" ] || return 0
  local made=''
  if [ -f "$dir/made-mount-points" ]; then
    made=$(mktemp)
    cp "$dir/made-mount-points" "$made"
  fi
  # cluster.sh ends every recorded process, ours with its own, last first,
  # and removes DIR.
  "$here/cluster.sh" down "$dir"
  if [ -n "$made" ]; then
    local mount_lock
    exec {mount_lock}</etc
    flock "$mount_lock"
    remove_mount_points "$made"
    exec {mount_lock}<&-
    rm -f "$made"
  fi
}

# --------------------------------------------------------------------------

is_one_of() { # word list...
  local word=$1
  shift
  case " $* " in *" $word "*) return 0 ;; esac
  return 1
}

[ $# -ge 1 ] || die "usage: ha.sh install | up DIR | down DIR | run DIR NAME CMD... | master DIR | front-stop|front-kill-link|front-kamailio-stop|front-start DIR F | node-stop|node-start|node-isolate|node-heal|node-silence|node-unsilence DIR N"
command=$1
case $command in
  install)
    install_packages
    exit
    ;;
esac
[ $# -ge 2 ] || die "usage: ha.sh $command DIR ..."
dir=$(realpath -m "$2")
processes=$dir/processes
shift 2
case $command in
  up)
    [ $# -eq 0 ] || die "usage: ha.sh up DIR"
    up
    ;;
  down)
    down
    ;;
  run)
    [ $# -ge 2 ] || die "usage: ha.sh run DIR NAME CMD..."
    load_env
    name=$1
    shift
    pid=$(anchor_pid "$name")
    # The caller's directory, unless it is one the namespace has its own of.
    case $PWD in /root | /root/* | /run | /run/* | /etc/apache2*) wd=/ ;; *) wd=$PWD ;; esac
    if is_one_of "$name" "${fronts[@]}"; then
      exec env HOME=/root LXD_DIR="$dir/${member_of[$name]}/lxd" nsenter -t "$pid" -n -m -u --wd="$wd" -- "$@"
    elif is_one_of "$name" m1 m2; then
      exec env LXD_DIR="$dir/$name/lxd" nsenter -t "$pid" -n -m -u --wd="$wd" -- "$@"
    fi
    exec nsenter -t "$pid" -n -m -u --wd="$wd" -- "$@"
    ;;
  master)
    load_env
    master
    ;;
  front-stop | front-kill-link | front-kamailio-stop | front-start)
    [ $# -eq 1 ] && is_one_of "$1" "${fronts[@]}" || die "usage: ha.sh $command DIR f1|f2"
    load_env
    front=$1
    case $command in
      front-stop) end_recorded "keepalived-$front" ;;
      front-kill-link) at "$FAB_PID" ip link set "$front-0" down ;;
      front-kamailio-stop) end_recorded "kamailio-$front" ;;
      front-start)
        at "$FAB_PID" ip link set "$front-0" up
        recorded_pid "kamailio-$front" >/dev/null || start_kamailio "$front"
        recorded_pid "keepalived-$front" >/dev/null || start_keepalived "$front"
        wait_master
        ;;
    esac
    write_env
    ;;
  node-stop | node-start | node-isolate | node-heal | node-silence | node-unsilence)
    [ $# -eq 1 ] && is_one_of "$1" "${nodes[@]}" || die "usage: ha.sh $command DIR n1|n2|n3"
    load_env
    node=$1
    case $command in
      node-stop) end_recorded "mariadbd-$node" ;;
      node-start) recorded_pid "mariadbd-$node" >/dev/null || start_node "$node" ;;
      node-isolate)
        node_sql "$node" "SET GLOBAL wsrep_provider_options = 'gmcast.isolate=1'"
        wait_node "$node" isolated "" non-Primary 60
        ;;
      node-heal)
        node_sql "$node" "SET GLOBAL wsrep_provider_options = 'gmcast.isolate=0'"
        wait_node "$node" healed Synced Primary 60
        ;;
      node-silence)
        at "$(anchor_pid "$node")" nft -f - <<'NFT'
table inet zarn_silence {
  chain in { type filter hook input priority 0; policy accept; iif != "lo" drop; }
  chain out { type filter hook output priority 0; policy accept; oif != "lo" drop; }
}
NFT
        ;;
      node-unsilence)
        if at "$(anchor_pid "$node")" nft list table inet zarn_silence >/dev/null 2>&1; then
          at "$(anchor_pid "$node")" nft delete table inet zarn_silence
        fi
        wait_node "$node" "back after its silence" Synced Primary 120
        ;;
    esac
    write_env
    ;;
  *)
    die "unknown command $command"
    ;;
esac
