# shellcheck shell=bash
# What the benchmarks set up alike, written once. Source it; it sources
# tests/setup/lib/services.sh (whose functions it uses) and starts nothing by
# itself.
#
#   bench_work TEMPLATE      a new directory (mktemp -d TEMPLATE) in $work and
#                            its process record $work/processes. At exit the
#                            caller's bench_before_cleanup runs, when it has
#                            one, then every recorded process ends (the last
#                            started first) and the directory goes; INT and
#                            TERM end the script with status 130.
#   bench_mariadb POOL       a private MariaDB with Kamailio's schema (and
#                            the DID views) on $work/data: no network, root
#                            over the socket $socket, LOAD DATA LOCAL allowed,
#                            an InnoDB buffer pool of POOL; the client command
#                            in ${client[@]}
#   operator_rules TOTAL TENANTS EXACT PREFIX GLOB
#                            TOTAL DID rules shaped like an operator's, one
#                            "TENANT<tab>PATTERN" line each (TENANT from 1 to
#                            TENANTS), in random order, the same on every run:
#                            97 % exact 12-digit numbers EXACT%08d in runs of
#                            10 to 100 of one tenant, 3 % prefixes
#                            PREFIX%08d*, 0.1 % globs GLOBddd8[0-4]?,
#                            GLOBddd9? and GLOBddd6*[13579]

# shellcheck source=tests/setup/lib/services.sh
. "$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/tests/setup/lib/services.sh"

bench_cleanup() {
  if declare -F bench_before_cleanup >/dev/null; then
    bench_before_cleanup
  fi
  end_recorded
  rm -rf "$work"
}

bench_work() { # template
  work=$(mktemp -d "$1")
  processes=$work/processes
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

bench_mariadb() { # pool
  mkdir -p "$work/run-mysqld"
  socket=$work/run-mysqld/mysqld.sock
  # shellcheck disable=SC2034  # the caller's
  client=(mariadb --no-defaults -S "$socket")
  mariadb_datadir "" "$work/data" "$work/install.log"
  mariadb_start "" mariadbd "$work/mariadbd.log" "$socket" --no-defaults --datadir="$work/data" \
    --socket="$socket" --skip-networking --user=root --local-infile=1 \
    --innodb-buffer-pool-size="$1" --pid-file="$work/mariadbd.pid"
  kamailio_database "" "$socket"
}

operator_rules() { # total tenants exact prefix glob
  # Written without holding every row: each class in turn, a row of a class
  # chosen at random with its share of what is left.
  awk -v total="$1" -v n="$2" -v exact_head="$3" -v prefix_head="$4" -v glob_head="$5" 'BEGIN {
    srand(28)
    prefixes = int(total * 0.03); globs = int(total / 1000); exact = total - prefixes - globs
    shapes[0] = "8[0-4]?"; shapes[1] = "9?"; shapes[2] = "6*[13579]"
    k = 0; q = 0; g = 0
    for (r = 0; r < total; r++) {
      x = rand() * (total - r)
      if (x < exact - k) {
        if (run <= 0) { run = 10 + int(rand() * 91); tenant = 1 + int(rand() * n) }
        pattern = sprintf("%s%08d", exact_head, 10 * k + 3); t = tenant; run--; k++
      } else if (x < exact - k + prefixes - q) {
        pattern = sprintf("%s%08d*", prefix_head, 20000000 + 3 * q); t = 1 + int(rand() * n); q++
      } else {
        pattern = sprintf("%s%d%s", glob_head, 500 + int(g / 3), shapes[g % 3]); t = 1 + int(rand() * n); g++
      }
      printf "%d\t%s\n", t, pattern
    }
  }'
}
