#!/usr/bin/env bash
# Packages of the Apache tier: Apache with its site tools, curl for the HTTP
# probes, python3 for the test backends and the WebSocket probe, openssl for
# the test certificate, iproute2 for the private network. Idempotent. Nothing
# is started here: the test program runs its own Apache on a private copy of
# the configuration, in a network namespace of its own.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

# shellcheck source=tests/setup/lib/packages.sh
. "$(dirname "$0")/lib/packages.sh"

install_missing_packages apache2 curl openssl python3 iproute2
apache2 -v
