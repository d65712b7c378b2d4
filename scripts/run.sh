#!/usr/bin/env bash
# Installs what is missing, builds the server (Release) and runs it with the
# config.json beside the executable (a default one is placed there at first build).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
# Cache hits across checkouts in different folders.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
"$root/scripts/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DRELAY_TESTS=OFF
exec "$root/build/release/bin/relay-server" "$@"
