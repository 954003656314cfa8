#!/usr/bin/env bash
# Builds the Debian package from the build directory, installs it with apt and
# checks what an operator gets: the binary, the manual page, the completion,
# and lintian's verdict. Usage: check.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log"
  exit 1
}
deb=$(ls "$work"/zarn-lxc_*.deb)

echo "lintian:"
lintian --no-tag-display-limit "$deb" | tee "$work/lintian.log"
if grep -q '^E:' "$work/lintian.log"; then
  echo "lintian reports errors" >&2
  exit 1
fi

DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$deb" \
  >"$work/apt.log" 2>&1 || {
  cat "$work/apt.log"
  exit 1
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
[ -x /usr/sbin/zarn-lxc ] || fail "/usr/sbin/zarn-lxc missing"
/usr/sbin/zarn-lxc --help | head -1 | grep -qx 'Utility for ZARN MT configuration' ||
  fail "zarn-lxc --help"
man -l /usr/share/man/man8/zarn-lxc.8.gz 2>/dev/null | grep -q 'kamcfg gen' || fail "man page"
for line in "kamcfg gen" "res cfg" "did export" "list" "memory_enforce" "zarn_lxc_findings" \
  "zarn-lxc-metrics.timer" "CHECK OUTPUT" "BACKUPS OUTPUT"; do
  MANWIDTH=200 man -l /usr/share/man/man8/zarn-lxc.8.gz 2>/dev/null | grep -q "$line" ||
    fail "man page lacks $line"
done

units="zarn-lxc-converge.service zarn-lxc-converge.timer zarn-lxc-metrics.service zarn-lxc-metrics.timer"
for unit in $units; do
  [ -f /lib/systemd/system/$unit ] || fail "$unit missing"
done
grep -qx 'ExecStart=/usr/sbin/zarn-lxc check --fix' /lib/systemd/system/zarn-lxc-converge.service ||
  fail "zarn-lxc-converge.service runs something else"
writer=/usr/libexec/zarn-lxc/zarn-lxc-metrics
grep -qx "ExecStart=$writer" /lib/systemd/system/zarn-lxc-metrics.service ||
  fail "zarn-lxc-metrics.service runs something else"
[ -x "$writer" ] || fail "$writer missing"
if command -v systemd-analyze >/dev/null; then
  (cd /lib/systemd/system && systemd-analyze verify $units) || fail "systemd-analyze verify"
fi
# The installed writer with a stand-in for the tool, into a directory of
# this run's (the host's textfile directory is never touched).
printf '#!/bin/sh\necho "zarn_lxc_check_timestamp_seconds 7"\nexit 2\n' >"$work/standin"
chmod +x "$work/standin"
ZARN_LXC="$work/standin" "$writer" "$work/zarn-lxc.prom" || fail "$writer"
[ "$(cat "$work/zarn-lxc.prom")" = "zarn_lxc_check_timestamp_seconds 7" ] ||
  fail "$writer wrote: $(cat "$work/zarn-lxc.prom")"

complete_words() {
  # Runs the installed completion the way bash does for: zarn-lxc WORDS<TAB>
  bash -c '
    source /usr/share/bash-completion/completions/zarn-lxc
    COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _zarn_lxc; echo "${COMPREPLY[*]}"' completion "$@"
}
[ "$(complete_words zarn-lxc kam)" = "kamcfg" ] || fail "zarn-lxc kam<TAB>: $(complete_words zarn-lxc kam)"
[ "$(complete_words zarn-lxc li)" = "list" ] || fail "zarn-lxc li<TAB>: $(complete_words zarn-lxc li)"
[ "$(complete_words zarn-lxc res '')" = "cfg inf" ] || fail "zarn-lxc res <TAB>: $(complete_words zarn-lxc res '')"
# zsh finds the completion where Debian's zsh looks (its own fpath, nothing
# added).
mkdir "$work/no-functions"
zsh_words() {
  zsh -f "$(dirname "$0")/../support/zsh_complete.zsh" "$work/no-functions" "$@" | cut -f1 | xargs
}
[ -f /usr/share/zsh/vendor-completions/_zarn-lxc ] || fail "zsh completion missing"
[ "$(zsh_words res '')" = "cfg inf" ] || fail "zsh: zarn-lxc res <TAB>: $(zsh_words res '')"
echo "package checks passed: $(basename "$deb")"
