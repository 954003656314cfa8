#!/usr/bin/env bash
# The shared library's folders and their ranks: a file includes only its own
# folder, folders of a lower rank and common/util/; and no two units include
# each other, however indirectly; and LXD's client (common/host/host_paths.h
# names it) is run from common/lxd/ alone. Exits non-zero naming every
# include and use that breaks the rule. The five units at the top of common/
# rank on their own.
# Usage: layers.sh [TREE] (a git checkout; the one holding this script by
# default).
set -uo pipefail
cd "${1:-$(dirname "$0")/..}" || exit 2
ranks='
common/util 0
common/host 1
common/common 2
common/lxd 3
common/kamailio 3
common/apache 4
common/pbx 4
common/kamalioFunc 4
common/fronts 5
common/container 6
common/tenant 7
common/backup 8
cmd 9
'
edges=$(mktemp)
trap 'rm -f "$edges"' EXIT
git ls-files 'common/*.h' 'common/*.cpp' 'cmd/*.h' 'cmd/*.cpp' |
  { xargs -r grep -H '^#include "\(common\|cmd\)/' || true; } |
  awk -v ranks="$ranks" -v edges="$edges" '
    BEGIN { n = split(ranks, lines, "\n")
            for (i = 1; i <= n; i++) if (split(lines[i], f, " ") == 2) rank[f[1]] = f[2] }
    # common/X/... is folder common/X; a unit at the top of common/ is its own.
    function folder(path,   f) {
      if (path ~ /^cmd\//) return "cmd"
      f = path; sub(/(_test)?\.(h|cpp)$/, "", f)
      if (match(f, /^common\/[^\/]*\//)) f = substr(f, 1, RLENGTH - 1)
      return (f in rank) ? f : ""
    }
    {
      file = substr($0, 1, index($0, ":") - 1)
      target = $0; sub(/^[^"]*"/, "", target); sub(/".*$/, "", target)
      from = folder(file); to = folder(target)
      if (from == "") { print file ": outside every ranked folder"; bad = 1; next }
      if (to == "") { print file ": includes " target ", outside every ranked folder"; bad = 1; next }
      if (from != to && to != "common/util" && rank[to] >= rank[from]) {
        printf "%s: includes %s (%s, rank %d) from rank %d\n", file, target, to, rank[to], rank[from]
        bad = 1
      }
      unit = file; sub(/(_test)?\.(h|cpp)$/, "", unit); dep = target; sub(/\.h$/, "", dep)
      if (unit != dep && file !~ /_test\.cpp$/) print unit, dep > edges
    }
    END { exit bad }'
status=$?
# tsort names the units of every loop it finds among the includes.
if loops=$(tsort "$edges" 2>&1 >/dev/null) && [ -z "$loops" ]; then
  :
else
  sed -e 's/^tsort: .*: input contains a loop:$/units include each other:/' -e 's/^tsort: /  /' <<<"$loops"
  status=1
fi
# LXD's client (or Incus's) is run from common/lxd/ alone: its program's
# names are used nowhere else but where they are defined.
if git ls-files '*.h' '*.cpp' | grep -v '^common/lxd/' | grep -vx 'common/host/host_paths.h' |
  xargs -r grep -HnwE 'k(Lxc|Incus)(Path|Name)' | sed 's/$/  (LXD'"'"'s client is run from common\/lxd\/ only)/' | grep .; then
  status=1
fi
echo "layers: $([ $status = 0 ] && echo clean || echo broken)"
exit $status
