#!/usr/bin/env bash
# Packages of the Apache tier: Apache with its site tools, curl for the HTTP
# probes, python3 for the test backends and the WebSocket probe, openssl for
# the test certificate, iproute2 for the private network. Idempotent. Nothing
# is started here: the test program runs its own Apache on a private copy of
# the configuration, in a network namespace of its own.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

missing=()
for package in apache2 curl openssl python3 iproute2; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
apache2 -v
