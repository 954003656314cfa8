# shellcheck shell=bash
# The setup scripts' package installs, written once. Source it; it sets no
# shell options and installs nothing by itself.
#
#   install_missing_packages [--no-service-start] PACKAGE...
#       installs those of PACKAGE that dpkg does not have installed, with
#       their dependencies but not their recommendations, from the sources
#       apt is configured with (its lists are brought up to date first); with
#       none missing, apt is not run at all. --no-service-start: the packages'
#       maintainer scripts start no service meanwhile (a policy-rc.d that
#       refuses, made for the install and removed after it, unless the host
#       has one of its own). Its status is apt's.
#
#   debian_mirror
#       prints the mirror URIs apt's own configuration names for bookworm,
#       deb822 sources first, one-line lists after (the first line is the one
#       to use); nothing when there is none.

install_missing_packages() {
  local start_services=true
  if [ "${1:-}" = --no-service-start ]; then
    start_services=false
    shift
  fi
  local missing=() package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  local policy=/usr/sbin/policy-rc.d made_policy=false
  if ! $start_services && [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# install_missing_packages: no service starts during the install.\nexit 101\n' \
      >"$policy"
    chmod 755 "$policy"
    made_policy=true
  fi
  local status=0
  DEBIAN_FRONTEND=noninteractive apt-get update -q &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" ||
    status=$?
  if $made_policy; then rm -f "$policy"; fi
  return $status
}

debian_mirror() {
  local file
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -e "$file" ] || continue
    awk '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && suites ~ /(^| )bookworm( |$)/ && uri != "" && !found) {
          print uri; found = 1
        }
        types = ""; suites = ""; uri = ""
      }
      /^[ \t]*$/ { flush(); next }
      /^Types:/ { sub(/^Types:[ \t]*/, ""); types = $0 }
      /^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0 }
      /^URIs:/ { uri = $2 }
      END { flush() }
    ' "$file"
  done
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$file" ] || continue
    awk '$1 == "deb" {
           i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
           if ($(i + 1) == "bookworm") print $i
         }' "$file"
  done
}
