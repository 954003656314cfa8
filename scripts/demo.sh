#!/usr/bin/env bash
# Turns this Debian 12 machine into a small demo PBX host and provisions one
# tenant on it with zarn-lxc, end to end:
#
#   LXD (btrfs pool "default" on a loop file, bridge lxdbr0 without NAT, a
#   small local tenant image), MariaDB with Kamailio's own schema, Kamailio on
#   loopback and on the bridge address, Apache with a self-signed certificate
#   and a default HTTPS site; then zarn-lxc is built and `zarn-lxc launch`
#   creates the tenant with memory, CPU and disk limits. Finally it shows
#   what happened: the container and its limits, what Kamailio loaded, SIP
#   requests reaching the tenant's PBX through Kamailio and the PBX reaching
#   Kamailio, the tenant's site answering through Apache (and stray names
#   not), and a DID import and export.
#
# Run as root. Running it again is safe: what is in place is kept, and the
# demo tenant is deleted and launched afresh. It refuses to reconfigure an
# LXD or a MariaDB that this project's scripts did not set up.
#
#   scripts/demo.sh           set up, launch, show
#   scripts/demo.sh --quick   the same without asking, with the tool built in
#                             build/ as scripts/test.sh builds it, so that the
#                             tests after it reuse the build (CI)
#   scripts/demo.sh --check   change nothing; check that the demo tenant still
#                             runs and answers over SIP and HTTPS (status 1
#                             if not)
#
#   ZARN_DEMO_TENANT   the tenant's container name (default demo1)
#   ZARN_DEMO_YES=1    do not wait for confirmation (no terminal: no wait)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
# shellcheck source=tests/setup/lib/services.sh
. "$top/tests/setup/lib/services.sh"

mode=full
case "${1:-}" in
  "") ;;
  --quick) mode=quick ;;
  --check) mode=check ;;
  *)
    echo "usage: scripts/demo.sh [--quick | --check]" >&2
    exit 2
    ;;
esac

tenant=${ZARN_DEMO_TENANT:-demo1}
image=zarn-test
state=/var/lib/zarn-lxc-demo
conf=/etc/zarn-lxc-demo
build=$top/build-demo
if [ "$mode" = quick ]; then
  build=$top/build
fi
logs=$top/build-demo/logs
tool=$build/zarn-lxc
sip_send=$top/tests/setup/image/sip-send

if [ "$(id -u)" != 0 ]; then
  echo "run as root: the demo installs packages and starts services" >&2
  exit 1
fi
mkdir -p "$logs"

stage_start=$SECONDS
stage_name=""
stage() {
  if [ -n "$stage_name" ]; then
    printf '   done: %s (%ds)\n' "$stage_name" $((SECONDS - stage_start))
  fi
  stage_name=$1
  stage_start=$SECONDS
  printf '\n== %s\n' "$1"
}
note() { printf '   %s\n' "$*"; }
die() {
  printf '\nERROR: %s\n' "$*" >&2
  exit 1
}
# Runs a step with its output in a log; shows the log's end when it fails.
logged() {
  local log=$logs/$1.log
  shift
  if ! "$@" >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    die "failed: $* (log: $log)"
  fi
}
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
systemd_is_init() { [ -d /run/systemd/system ]; }

# The first request with Call-ID $2 that the stand-in SIP port of container
# $1 received: its request line and the Via on top (the hop that sent it).
arrived() {
  lxc exec "$1" -- cat /run/sip-sink.log 2>/dev/null | tr -d '\r' |
    awk -v id="Call-ID: $2" 'BEGIN { RS = "\n--\n" }
      index($0, id) { split($0, line, "\n"); print line[1]; print line[2]; exit }'
}
# Waits until the stand-in SIP port of container $1 listens.
sip_port_up() {
  for _ in $(seq 150); do
    lxc exec "$1" -- systemctl is-active --quiet sip-sink 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
# The HTTP status of https://$1/ from this host's Apache.
https_status() {
  if [ "$1" = 127.0.0.1 ]; then
    curl -sk -o /dev/null -w '%{http_code}' "https://127.0.0.1/"
  else
    curl -sk -o /dev/null -w '%{http_code}' --resolve "$1:443:127.0.0.1" "https://$1/"
  fi
}

# --------------------------------------------------------------------------
if [ "$mode" = check ]; then
  # Only looks: the tenant runs, SIP for its domain reaches it through
  # Kamailio, its site answers through Apache and a stray name does not.
  fqdn=$(hostname -f)
  failed=0
  check() {
    local what=$1
    shift
    if "$@" >/dev/null 2>&1; then
      note "ok: $what"
    else
      note "FAILED: $what"
      failed=1
    fi
  }
  running() { [ "$(lxc list -c s --format csv "^$tenant\$")" = RUNNING ]; }
  sip_arrives() {
    local id=check-$$-$RANDOM
    [ "$(perl "$sip_send" 127.0.0.1 OPTIONS "sip:$tenant.$fqdn" "$id")" = "SIP/2.0 200 OK" ] &&
      [ -n "$(arrived "$tenant" "$id")" ]
  }
  site_answers() {
    curl -sk --resolve "$tenant.$fqdn:443:127.0.0.1" "https://$tenant.$fqdn/" |
      grep -q "PBX web interface of $tenant"
  }
  stray_refused() { [ "$(https_status "nobody.$fqdn")" = 421 ]; }
  check "the tenant $tenant runs" running
  check "SIP for $tenant.$fqdn reaches its PBX through Kamailio" sip_arrives
  check "https://$tenant.$fqdn/ shows its PBX's page through Apache" site_answers
  check "https://nobody.$fqdn/ gets 421 from the default HTTPS site" stray_refused
  exit $failed
fi

# --------------------------------------------------------------------------
stage "What this demo will change on this machine"
packages=(lxd lxd-client dnsmasq-base btrfs-progs squashfs-tools nftables zstd mmdebstrap
  mariadb-server mariadb-client kamailio kamailio-mysql-modules apache2 openssl curl
  g++ cmake ninja-build pkg-config libmariadb-dev libre2-dev libfmt-dev nlohmann-json3-dev
  libssl-dev zlib1g-dev iproute2)
if [ "$mode" = quick ]; then
  # build/ is configured as scripts/test.sh configures it, tests included.
  packages+=(libgtest-dev libgmock-dev nlohmann-json3-dev)
fi
missing=()
for package in "${packages[@]}"; do
  installed "$package" || missing+=("$package")
done

# Refusals come before any change. An LXD that tests/setup/lxd.sh set up
# (scripts/test.sh runs it) is this project's as much as one of the demo's:
# its bridge has the address below.
mkdir -p "$state"
if command -v lxc >/dev/null 2>&1 && [ ! -e "$state/lxd" ] &&
  lxd waitready --timeout=3 >/dev/null 2>&1 &&
  [ "$(lxc network get lxdbr0 ipv4.address 2>/dev/null)" != 10.231.7.1/24 ]; then
  pools=$(lxc storage list --format csv -c n 2>/dev/null | tr '\n' ' ')
  if [ -n "${pools// /}" ]; then
    die "LXD here is already set up (storage pools: $pools) and not by this project; it is left alone"
  fi
fi
# A MariaDB that holds no database beyond its own is used (the tests install
# the server but run private ones); one that holds someone's databases is not.
if installed mariadb-server && [ ! -e "$state/mariadb" ]; then
  if mariadb -N -e 'SELECT 1' >/dev/null 2>&1; then
    others=$(mariadb -N -e "SELECT schema_name FROM information_schema.schemata WHERE schema_name
      NOT IN ('mysql','information_schema','performance_schema','sys')" | tr '\n' ' ')
  else
    # Not running: each database is a directory of the data directory.
    others=$(find /var/lib/mysql -mindepth 1 -maxdepth 1 -type d ! -name mysql \
      ! -name performance_schema ! -name sys ! -name '#*' -printf '%f ' 2>/dev/null || true)
  fi
  if [ -n "${others// /}" ]; then
    die "MariaDB here already holds databases ($others) and was not set up by this project; it is left alone"
  fi
fi

if [ ${#missing[@]} -gt 0 ]; then
  note "install from Debian's packages: ${missing[*]}"
fi
note "LXD: start the daemon$(systemd_is_init || echo ' by hand (PID 1 is not systemd)'); storage pool"
note "     'default' (btrfs, sparse 30GiB loop file), bridge lxdbr0 10.231.7.1/24 without NAT,"
note "     DHCP .100-.254; forwarding through lxdbr0 dropped by nftables table inet"
note "     zarn_lxd_test instead of LXD's own rules; image '$image'"
note "MariaDB: start it; create the database 'kamailio' from Kamailio's schema files"
note "Kamailio: start it on udp 127.0.0.1:5060 and 10.231.7.1:5060 with $conf/kamailio.cfg"
note "nftables: table inet zarn_lxc_tenants, by which tenants on lxdbr0 reach this host only"
note "          for SIP, DHCP and DNS"
note "Apache: enable rewrite proxy proxy_http proxy_wstunnel ssl; a self-signed certificate in"
note "        /etc/apache2/certs/; the default HTTPS site 000-default-https; start or reload it"
note "zarn-lxc: build it in $build; launch the tenant '$tenant'"
if lxc info "$tenant" >/dev/null 2>&1; then
  note "the tenant '$tenant' exists from an earlier run: it is deleted first"
fi
if [ -t 0 ] && [ "${ZARN_DEMO_YES:-}" != 1 ] && [ "$mode" != quick ]; then
  read -r -p "   Go ahead? [y/N] " answer
  [[ $answer == [yY]* ]] || die "nothing changed"
fi

# --------------------------------------------------------------------------
if [ ${#missing[@]} -gt 0 ]; then
  stage "Packages"
  export DEBIAN_FRONTEND=noninteractive
  logged apt-update apt-get update -q
  logged apt-install apt-get install -y -q --no-install-recommends "${missing[@]}"
  for package in "${missing[@]}"; do
    case $package in
      lxd) touch "$state/lxd" ;;
      mariadb-server) touch "$state/mariadb" ;;
    esac
  done
fi

# --------------------------------------------------------------------------
stage "LXD: daemon, storage, bridge, tenant image"
logged lxd-setup "$top/tests/setup/lxd.sh"
touch "$state/lxd"
note "storage pool $(lxc storage list --format csv | awk -F, '$1 == "default" {print $1 " (" $2 ", " $3 ")"}')"
note "bridge lxdbr0 $(lxc network get lxdbr0 ipv4.address), NAT $(lxc network get lxdbr0 ipv4.nat)"

# --------------------------------------------------------------------------
stage "MariaDB and the kamailio database"
if ! mariadb -N -e 'SELECT 1' >/dev/null 2>&1; then
  if systemd_is_init; then
    logged mariadb-start systemctl start mariadb
  else
    logged mariadb-start service mariadb start
  fi
fi
touch "$state/mariadb"
if ! mariadb -N -e 'SELECT 1 FROM kamailio.version LIMIT 1' >/dev/null 2>&1; then
  kamailio_database "" ""
  note "created the database kamailio from /usr/share/kamailio/mysql"
else
  note "the database kamailio is in place"
fi
# What Kamailio serves DID numbers from: views over dialplan (made anew, as
# zarn-lxc defines them).
mariadb kamailio <"$top/common/kamailio/did_routing.sql" || die "creating the DID routing views failed"

# --------------------------------------------------------------------------
bridge_ip=$(lxc network get lxdbr0 ipv4.address)
bridge_ip=${bridge_ip%/*}
stage "Kamailio on loopback and on the bridge address"
mkdir -p "$conf" /var/run/kamailio
kamailio_proxy_cfg \
  --comment "The demo host's SIP proxy: tenant domains and DIDs from the database that" \
  --comment "zarn-lxc keeps, each sent to its tenant's PBX through the dispatcher. It" \
  --comment "listens on loopback and on the bridge address, every tenant PBX's outbound" \
  --comment "proxy. A request leaves from the socket whose address the route to the" \
  --comment "next hop chooses (mhomed), so one for a container leaves from the bridge" \
  --comment "socket whichever socket it came in on." \
  --comment "A request from the bridge's network is a tenant's: it must come from a" \
  --comment "registered tenant address with a From domain of that tenant's own." \
  --listen udp:127.0.0.1:5060 --listen "udp:$bridge_ip:5060" \
  --tenant-network "$(lxc network get lxdbr0 ipv4.address)" >"$conf/kamailio.cfg"
pidfile=/run/zarn-lxc-demo-kamailio.pid
old_pid=$(cat "$pidfile" 2>/dev/null || true)
if [ -n "$old_pid" ] && kill -0 "$old_pid" 2>/dev/null; then
  kill "$old_pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$old_pid" 2>/dev/null || break; sleep 0.1; done
fi
if kamcmd core.version >/dev/null 2>&1; then
  die "another Kamailio answers on /var/run/kamailio/kamailio_ctl; it is left alone"
fi
kamailio_check "" "$conf/kamailio.cfg" "$logs/kamailio-check.log"
# A service of the host: it daemonizes and outlives the demo.
# 1,000,000 DID rules peak at 872 MB in a reload (bench/kamailio_shm.sh); unused pages cost no RAM.
logged kamailio-start kamailio -f "$conf/kamailio.cfg" -P "$pidfile" -m 1024 -M 8
kamailio_wait "" /var/run/kamailio/kamailio_ctl
note "$(kamcmd core.version 2>&1 | head -n 1)"
note "listening on udp 127.0.0.1:5060 and $bridge_ip:5060"

# --------------------------------------------------------------------------
stage "nftables: tenants reach the host only for SIP, DHCP and DNS"
tenant_firewall_rules lxdbr0 >"$conf/tenant-firewall.nft"
logged nft-tenants nft -f "$conf/tenant-firewall.nft"
note "table inet zarn_lxc_tenants ($conf/tenant-firewall.nft)"

# --------------------------------------------------------------------------
stage "Apache with a self-signed certificate and a default HTTPS site"
fqdn=$(hostname -f)
mkdir -p /etc/apache2/certs
if [ ! -s /etc/apache2/certs/pbx_cert.crt ]; then
  logged openssl openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=$fqdn" \
    -addext "subjectAltName=DNS:$fqdn,DNS:*.$fqdn" \
    -keyout /etc/apache2/certs/pbx_key.key -out /etc/apache2/certs/pbx_cert.crt
  chmod 600 /etc/apache2/certs/pbx_key.key
fi
logged a2enmod a2enmod -q rewrite proxy proxy_http proxy_wstunnel ssl
# A name that no tenant has must not land on a tenant's site: this site sorts
# before every container-*.conf and answers such names with 421.
install -m 0644 "$top/scripts/000-default-https.conf" /etc/apache2/sites-available/
logged a2ensite a2ensite -q 000-default-https
if systemd_is_init; then
  logged apache-start systemctl restart apache2
else
  apache2ctl -k stop >/dev/null 2>&1 || true
  sleep 1
  logged apache-start apache2ctl start
fi
note "host FQDN $fqdn; sites in /etc/apache2/sites-available"
note "https://nobody.$fqdn/ -> $(https_status "nobody.$fqdn") (the default HTTPS site)"

# zarn-lxc reloads Apache with "systemctl reload apache2". Where PID 1 is not
# systemd that cannot work, so the demo runs the tool in a private mount
# namespace whose /usr/bin/systemctl does what Debian's unit does. The
# wrapper beside the build does exactly that, for the demo and for whoever
# tries the tool on this host afterwards.
wrapper=$build/zarn-lxc-host
write_wrapper() {
  if systemd_is_init; then
    printf '#!/bin/sh\n# zarn-lxc as the demo runs it on this host.\nexec %q "$@"\n' "$tool" >"$wrapper"
  else
    cat >"$wrapper" <<EOF
#!/bin/sh
# zarn-lxc as the demo runs it on this host: PID 1 is not systemd, so the
# Apache reload goes through a systemctl that does what Debian's unit does,
# bound over /usr/bin/systemctl in a private mount namespace.
exec unshare --mount --propagation private -- /bin/sh -c '
  mount --bind "\$1" /usr/bin/systemctl && shift && exec "\$@"' \\
  sh '$top/scripts/demo-systemctl' '$tool' "\$@"
EOF
  fi
  chmod 755 "$wrapper"
}
run_tool() {
  "$wrapper" "$@"
}

# --------------------------------------------------------------------------
stage "Build zarn-lxc"
if [ "$mode" = quick ]; then
  logged cmake cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZARN_TESTS=ON -DZARN_WERROR=ON
else
  logged cmake cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARN_TESTS=OFF
fi
logged ninja ninja -C "$build" zarn-lxc
write_wrapper
note "$tool"
note "$wrapper (runs it the way the demo does)"

# --------------------------------------------------------------------------
stage "zarn-lxc launch $image $tenant --mem 512MB --mem-enforce hard --cpu 0.5 --hd 2GiB"
if lxc info "$tenant" >/dev/null 2>&1; then
  note "\$ zarn-lxc delete $tenant"
  run_tool delete "$tenant" | sed 's/^/   /'
fi
note "\$ zarn-lxc launch $image $tenant --mem 512MB --mem-enforce hard --cpu 0.5 --hd 2GiB"
if ! run_tool launch "$image" "$tenant" --mem 512MB --mem-enforce hard --cpu 0.5 --hd 2GiB |
  sed 's/^/   /'; then
  die "zarn-lxc launch failed"
fi
address=$(lxc list -c 4 --format csv "^$tenant\$" | awk '{print $1}')

# --------------------------------------------------------------------------
stage "What happened"
note "The container and its limits:"
lxc list -c ns4 --format csv "^$tenant\$" | sed 's/^/     /'
lxc config show "$tenant" | grep -E '^\s+limits\.' | sed 's/^ */     /'
note "  root disk size: $(lxc config device get "$tenant" root size)"
note "Kamailio's domains:"
kamcmd domain.dump | awk '$1 == "domain:" {d = $2} $1 == "did:" && d != "" {print "     " d " (did " $2 ")"; d = ""}'
kamcmd domain.dump | awk '$1 == "did:" {did = $2} $1 == "setid" {print "     setid attribute of did " did}' 
note "Kamailio's dispatcher destinations:"
kamcmd dispatcher.list | awk '$1 == "ID:" {set = $2} $1 == "URI:" {print "     set " set ": " $2}' 
note "PBX proxy settings pushed into the container:"
lxc file pull "$tenant/etc/asterisk/quenta/sip__35-1-proxycfg.conf" - | sed 's/^/     /'
note "SIP through Kamailio to the tenant's PBX, sent to 127.0.0.1:5060 as from a carrier:"
sip_port_up "$tenant" || note "  (the PBX's SIP port in $tenant does not listen yet)"
reply=$(perl "$sip_send" 127.0.0.1 OPTIONS "sip:$tenant.$fqdn" "demo-domain-$$" 2>&1) || true
note "  OPTIONS sip:$tenant.$fqdn -> $reply"
arrived "$tenant" "demo-domain-$$" | sed "s/^/       arrived in $tenant: /"
proxy=$(lxc file pull "$tenant/etc/asterisk/quenta/sip__35-1-proxycfg.conf" - |
  sed -n 's/^outboundproxy=\([^,]*\),.*/\1/p')
note "From inside $tenant to its outbound proxy $proxy, a request for its own domain:"
reply=$(lxc exec "$tenant" -- sip-send "$proxy" OPTIONS "sip:$tenant.$fqdn" "demo-outbound-$$" \
  2>&1) || true
note "  OPTIONS sip:$tenant.$fqdn -> $reply"
arrived "$tenant" "demo-outbound-$$" | sed "s/^/       arrived in $tenant: /"
note "The tenant's site through Apache (https://$tenant.$fqdn/ on this host):"
curl -sS -o /dev/null -w '     http  -> %{http_code} %{redirect_url}\n' \
  --resolve "$tenant.$fqdn:80:127.0.0.1" "http://$tenant.$fqdn/" || true
curl -sS -k --resolve "$tenant.$fqdn:443:127.0.0.1" "https://$tenant.$fqdn/" |
  sed 's/^/     https -> /' || true
note "Names that no tenant has get the default HTTPS site, not a tenant's page:"
note "  https://nobody.$fqdn/ -> $(https_status "nobody.$fqdn"); https://127.0.0.1/ -> $(https_status 127.0.0.1)"

note "DID import of a small routing file, and the export:"
sample=$(mktemp)
trap 'rm -f "$sample"' EXIT
printf '"Tenant name","Pattern"\n"%s","4930123*"\n"%s","4940555[0-9]"\n' "$tenant" "$tenant" \
  >"$sample"
run_tool did import "$sample" | sed 's/^/     /'
run_tool did export | sed 's/^/     /'
note "Kamailio's dialplan now:"
kamcmd dialplan.dump 1 | awk '$1 == "MATCHEXP:" {m = $2} $1 == "ATTRS:" {print "     " m " -> dispatcher set " $2}' 
note "SIP for an imported number, sent to 127.0.0.1:5060:"
reply=$(perl "$sip_send" 127.0.0.1 INVITE "sip:4930123456@$fqdn" "demo-did-$$" 2>&1) || true
note "  INVITE sip:4930123456@$fqdn -> $reply"
arrived "$tenant" "demo-did-$$" | sed "s/^/       arrived in $tenant: /"

note "Every tenant of the host, and the drift check of the demo tenant:"
run_tool list | sed 's/^/     /'
if run_tool check "$tenant" | sed 's/^/     /'; then
  note "  check $tenant: no findings"
else
  note "  check $tenant: findings (above)"
fi

stage "Done"
note "in $((SECONDS))s"
note "tenant $tenant at $address: '$wrapper --help' for more (the tool as the demo runs it);"
note "'$wrapper check' compares every tenant with what it should be, '$wrapper backup $tenant'"
note "writes it into one file that '$wrapper restore FILE' brings back, '$wrapper delete $tenant'"
note "removes it; 'scripts/demo.sh --check' checks that it still answers"
