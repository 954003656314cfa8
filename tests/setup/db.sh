#!/usr/bin/env bash
# Installs what the SIP routing database tier (tests/db) needs: MariaDB's
# server and client, and Kamailio with its MySQL modules and schema files;
# and SIPp (sip-tester), the carrier of the workflow tier's calls.
# Idempotent. Starts nothing: the tier starts a private MariaDB and Kamailio
# of its own and stops them at its end.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

# shellcheck source=tests/setup/lib/packages.sh
. "$(dirname "$0")/lib/packages.sh"

install_missing_packages mariadb-server mariadb-client kamailio kamailio-mysql-modules sip-tester

# What the tier relies on.
for path in /usr/bin/mariadb-install-db /usr/sbin/mariadbd /usr/bin/mariadb /usr/sbin/kamailio \
  /usr/sbin/kamcmd /usr/share/kamailio/mysql/dialplan-create.sql \
  /usr/lib/x86_64-linux-gnu/kamailio/modules/db_mysql.so /usr/bin/sipp; do
  if [ ! -e "$path" ]; then
    echo "missing after install: $path" >&2
    exit 1
  fi
done
echo "MariaDB $(mariadbd --version | awk '{print $3}'), $(kamailio -v | head -n 1)"
