#!/usr/bin/env bash
# scripts/layers.sh on small trees: each case a few files and what the check
# must say of them.
set -uo pipefail
layers="$(cd "$(dirname "$0")/.." && pwd)/scripts/layers.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# try NAME WANT_STATUS WANT_LINE FILE=INCLUDES...: each FILE holds an
# #include line per comma-separated header (FILE+=LINE adds a line of code).
try() {
  local name=$1 want_status=$2 want_line=$3
  shift 3
  local tree="$work/$name"
  mkdir -p "$tree"
  git -C "$tree" init -q
  local entry file header
  for entry in "$@"; do
    if [[ $entry == *+=* ]]; then  # FILE+=LINE: a line of code
      file=${entry%%+=*}
      mkdir -p "$tree/$(dirname "$file")"
      echo "${entry#*+=}" >>"$tree/$file"
      continue
    fi
    file=${entry%%=*}
    mkdir -p "$tree/$(dirname "$file")"
    : >"$tree/$file"
    IFS=, read -ra headers <<<"${entry#*=}"
    for header in "${headers[@]}"; do
      [ -n "$header" ] && echo "#include \"$header\"" >>"$tree/$file"
    done
  done
  git -C "$tree" add -A
  local out status
  out=$(bash "$layers" "$tree" 2>&1)
  status=$?
  if [ "$status" != "$want_status" ] || ! grep -qF -- "$want_line" <<<"$out"; then
    echo "FAIL $name: status $status (want $want_status), output:"
    echo "$out"
    echo "  wanted a line with: $want_line"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

try downward 0 "layers: clean" \
  common/tenant/drift.cpp=common/tenant/drift.h,common/host/rules.h,common/util/text.h \
  common/tenant/drift.h=common/apache.h \
  common/apache.h=common/common.h \
  cmd/zarn-lxc/check.cpp=common/tenant/drift.h
try upward 1 "common/host/db.cpp: includes common/fronts/fronts.h (common/fronts, rank 5) from rank 1" \
  common/host/db.cpp=common/fronts/fronts.h
try same-rank-folders 1 "common/lxd/listing.h: includes common/kamailio/rows.h (common/kamailio, rank 3) from rank 3" \
  common/lxd/listing.h=common/kamailio/rows.h
try top-level-units 1 "common/pbx.h: includes common/apache.h (common/apache, rank 4) from rank 4" \
  common/pbx.h=common/apache.h
try util-knows-nothing 1 "common/util/csv.cpp: includes common/host/rules.h (common/host, rank 1) from rank 0" \
  common/util/csv.cpp=common/host/rules.h
try unranked-folder 1 "common/extra/x.h: outside every ranked folder" \
  common/extra/x.h=common/util/text.h
try unranked-target 1 "common/host/db.h: includes common/extra/x.h, outside every ranked folder" \
  common/host/db.h=common/extra/x.h
try cycle-in-a-folder 1 "units include each other" \
  common/host/a.h=common/host/b.h \
  common/host/b.cpp=common/host/c.h \
  common/host/c.h=common/host/a.h
try test-beside-its-unit 0 "layers: clean" \
  common/host/db_test.cpp=common/host/db.h,tests/support/scripted_system.h
try test-reaching-up 1 "common/host/db_test.cpp: includes common/tenant/inventory.h (common/tenant, rank 7) from rank 1" \
  common/host/db_test.cpp=common/host/db.h,common/tenant/inventory.h
try lxd-client-in-lxd 0 "layers: clean" \
  common/host/host_paths.h+='inline constexpr char kLxcPath[] = "/usr/bin/lxc";' \
  common/lxd/instance.cpp+='Sys().Run(kLxcPath, {"start", name});'
try lxd-client-elsewhere 1 "cmd/zarn-lxc/delete.cpp:1:Sys().Run(kLxcPath, {\"delete\", name});  (LXD's client is run from common/lxd/ only)" \
  common/host/host_paths.h+='inline constexpr char kLxcPath[] = "/usr/bin/lxc";' \
  cmd/zarn-lxc/delete.cpp+='Sys().Run(kLxcPath, {"delete", name});'
try incus-client-elsewhere 1 "common/backup/tenant_backup.cpp:1:runCommand(kIncusName, {\"export\"});  (LXD's client is run from common/lxd/ only)" \
  common/host/host_paths.h+='inline constexpr char kIncusName[] = "incus";' \
  common/backup/tenant_backup.cpp+='runCommand(kIncusName, {"export"});'

[ $failures = 0 ] && echo "layers_check: all cases passed"
exit $((failures > 0))
