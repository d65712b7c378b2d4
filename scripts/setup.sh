#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/packages.txt that are missing.
# Idempotent and quiet when everything is already present.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
mapfile -t wanted < <(grep -vE '^\s*(#|$)' "$here/packages.txt")
missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# npm packages used by the tests (pinned by the lock file), when the project has any.
# A copy of the lock file inside node_modules tells whether the installed
# packages are those of the current lock file; a missing or older one reinstalls.
support="$here/../tests/support"
if [ -f "$support/package.json" ]; then
  stamp="$support/node_modules/.relay-package-lock.json"
  if [ ! -f "$stamp" ] || ! cmp -s "$support/package-lock.json" "$stamp"; then
    echo "setup: installing the npm packages of tests/support"
    (cd "$support" && npm ci --silent --no-audit --no-fund)
    cp "$support/package-lock.json" "$stamp"
  fi
fi
