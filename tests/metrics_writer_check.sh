#!/usr/bin/env bash
# packaging/zarn-lxc-metrics with a stand-in for the tool: each case what the
# check writes and its status, and what the metrics file must hold after.
set -uo pipefail
writer="$(cd "$(dirname "$0")/.." && pwd)/packaging/zarn-lxc-metrics"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
old=$'# old\nzarn_lxc_check_timestamp_seconds 1\n'
new=$'# new\nzarn_lxc_check_timestamp_seconds 2\n'

# try NAME OUTPUT STATUS WANT_STATUS WANT_FILE: the stand-in writes OUTPUT
# and ends with STATUS over a directory that holds the old file.
try() {
  local name=$1 output=$2 status=$3 want_status=$4 want_file=$5
  local dir="$work/$name"
  mkdir -p "$dir/textfile"
  printf '%s' "$old" >"$dir/textfile/zarn-lxc.prom"
  printf '%s' "$output" >"$dir/output"
  cat >"$dir/zarn-lxc" <<STANDIN
#!/bin/sh
[ "\$*" = "check --format prometheus" ] || { echo "called with: \$*" >&2; exit 9; }
cat "$dir/output"
exit $status
STANDIN
  chmod +x "$dir/zarn-lxc"
  local got_status
  ZARN_LXC="$dir/zarn-lxc" sh "$writer" "$dir/textfile/zarn-lxc.prom" 2>"$dir/err"
  got_status=$?
  local got_file left mode
  got_file=$(cat "$dir/textfile/zarn-lxc.prom")
  left=$(cd "$dir/textfile" && ls -A | grep -vx zarn-lxc.prom)
  mode=$(stat -c %a "$dir/textfile/zarn-lxc.prom")
  if [ "$got_status" != "$want_status" ] || [ "$got_file" != "${want_file%$'\n'}" ] ||
    [ -n "$left" ] || [ "$mode" != 644 ]; then
    echo "FAIL $name: status $got_status (want $want_status), mode $mode, left: [$left]"
    echo "  file: $got_file"
    echo "  stderr: $(cat "$dir/err")"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

try findings "$new" 2 0 "$new"
try clean "$new" 0 0 "$new"
try failed "# partial" 1 1 "$old"
try killed "$new" 137 137 "$old"
try cut-short $'# new\nzarn_lxc_findings{service="lxd",kind="mis' 2 1 "$old"
try nothing "" 0 1 "$old"

# No directory to write in: the unit fails.
ZARN_LXC=/bin/true sh "$writer" "$work/missing/zarn-lxc.prom" 2>/dev/null &&
  { echo "FAIL missing-directory: succeeded"; failures=$((failures + 1)); } ||
  echo "ok   missing-directory"

exit $((failures > 0))
