#!/usr/bin/env bash
# Installs what is missing, builds the server (Release) and runs it with the
# config.json beside the executable (a default one is placed there at first build).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DRELAY_TESTS=OFF
exec "$root/build/release/bin/relay-server" "$@"
