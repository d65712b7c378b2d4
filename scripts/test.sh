#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every unit and e2e test through CTest, then
# builds the libFuzzer targets with clang and runs each briefly on its corpus.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
# Cache hits across checkouts in different folders.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
jobs="${RELAY_JOBS:-$(nproc)}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

"$root/scripts/build.sh" "$root/build/test" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DRELAY_SANITIZE=address
(cd "$root/build/test" && ctest --output-on-failure -j "$jobs" --timeout 300)

CC=clang CXX=clang++ "$root/scripts/build.sh" "$root/build/fuzz" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DRELAY_FUZZ=ON -DRELAY_TESTS=OFF
(cd "$root/build/fuzz" && ctest --output-on-failure -j "$jobs" -L fuzz)
