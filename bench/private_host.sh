# shellcheck shell=bash
# Sourced by the backup benchmarks (bash): a private host for the tool that
# leaves the machine's own services alone. The tool talks to the host's real
# LXD and its bridge, but to a MariaDB with Kamailio's schema and a Kamailio
# of its own (loopback only: 127.0.0.79:5099, control socket under WORK), a
# site directory of its own, and a systemctl that reloads nothing (Apache is
# not part of what these benchmarks measure), in a private mount namespace:
#
#   work=$(mktemp -d ...); private_host_up "$work"; trap 'private_host_down "$work"' EXIT
#   on_private_host "$tool" launch zarn-test c1 --hd 4GiB
#
# Every process started here is recorded in WORK/processes (name, pid, start
# time) and ended by that pid at private_host_down.

# shellcheck source=tests/setup/lib/services.sh
. "$(dirname "${BASH_SOURCE[0]}")/../tests/setup/lib/services.sh"

private_record() { # work name pid
  processes=$1/processes record "$2" "$3"
}

private_host_up() { # work
  local work=$1
  private_host_work=$work
  mkdir -p "$work/run-mysqld" "$work/run-kamailio" "$work/run-zarn" "$work/available" \
    "$work/enabled"
  : >"$work/processes"
  printf '#!/bin/sh\nexit 0\n' >"$work/systemctl"
  chmod 0755 "$work/systemctl"
  # The default HTTPS site a host needs (check names its absence).
  cp "$(dirname "${BASH_SOURCE[0]}")/../scripts/000-default-https.conf" "$work/available/"
  ln -sf ../sites-available/000-default-https.conf "$work/enabled/"
  processes=$work/processes
  local socket=$work/run-mysqld/mysqld.sock
  mariadb_datadir "" "$work/data" "$work/install.log"
  mariadb_start "" mariadbd "$work/mariadbd.log" "$socket" --no-defaults --datadir="$work/data" \
    --socket="$socket" --skip-networking --user=root --innodb-buffer-pool-size=64M \
    --pid-file="$work/mariadbd.pid"
  kamailio_database "" "$socket"
  # The shipped configuration: the tool reloads each of its DID tables.
  kamailio_proxy_cfg --log-stderr --children 1 --listen udp:127.0.0.79:5099 --did-hash-size 10 \
    --ctl "unix:$work/run-kamailio/kamailio_ctl" >"$work/kamailio.cfg"
  MYSQL_UNIX_PORT=$socket kamailio_start "" kamailio "$work/kamailio.log" "$work/kamailio.cfg" \
    "$work/run-kamailio/kamailio_ctl" -m 64 -M 8 -P "$work/kamailio.pid"
}

private_host_down() { # work
  [ -s "$1/processes" ] || return 0
  processes=$1/processes end_recorded
  : >"$1/processes"
}

# Runs a command where the tool sees the private host (after private_host_up).
on_private_host() {
  mkdir -p /var/run/kamailio /run/zarn-lxc
  # shellcheck disable=SC2016
  unshare --mount --propagation private -- /bin/sh -c '
    work=$1; shift
    mount --bind "$work/run-mysqld" /var/run/mysqld &&
      mount --bind "$work/run-kamailio" /var/run/kamailio &&
      mount --bind "$work/run-zarn" /run/zarn-lxc &&
      mount --bind "$work/available" /etc/apache2/sites-available &&
      mount --bind "$work/enabled" /etc/apache2/sites-enabled &&
      mount --bind "$work/systemctl" /usr/bin/systemctl || exit 125
    exec "$@"' sh "$private_host_work" "$@"
}
