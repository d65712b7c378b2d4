#!/usr/bin/env bash
# Configures and builds one build folder. Usage: build.sh DIR [cmake options...]
# RELAY_TARGETS (space-separated) builds only those targets.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="$1"; shift
jobs="${RELAY_JOBS:-$(nproc)}"
# The test executables share a precompiled header: a compiler cache serves the sources that
# include it only when it does not compare the header's macros, times and file dates.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
else
  cmake "$dir" "$@" >/dev/null
fi
targets=()
if [ -n "${RELAY_TARGETS:-}" ]; then
  read -r -a names <<<"$RELAY_TARGETS"
  for name in "${names[@]}"; do targets+=(--target "$name"); done
fi
cmake --build "$dir" -j "$jobs" "${targets[@]}"
