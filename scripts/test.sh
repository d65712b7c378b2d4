#!/usr/bin/env bash
# Installs what is missing, then in one clang build folder (build/test) builds
# everything with AddressSanitizer and UndefinedBehaviorSanitizer, the
# libFuzzer targets included, and runs every unit and e2e test and each fuzz
# target briefly on its corpus through CTest; then builds the threaded parts'
# test executables with ThreadSanitizer (build/tsan) and runs them; last it
# builds every target (tests and benches included) with g++ in Release
# (build/gcc, the tests as a plain configure builds them, the benches
# unoptimised), so that its warnings stay errors there too. Prints the wall and CPU time of each phase.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
# Cache hits across checkouts in different folders.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
export CC=clang CXX=clang++
jobs="${RELAY_JOBS:-$(nproc)}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
# Line tables are all a sanitizer's stack trace needs.
flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -gline-tables-only")
# The test executables of the code that runs on several threads: the action
# scheduler, the transport (its hostile soak included), the relay and the web
# host and its database writer.
tsan_tests=(multiplayer_scheduler_tests platform_transport_tests platform_transport_soak_tests relay_tests web_host_tests web_db_tests)

summary=()
# CPU seconds (user + system) used so far by the finished child processes.
children_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{print ($16 + $17) / hz}' "/proc/$$/stat"
}
# Runs one phase ("name" command...), noting its wall time and the CPU time
# of the processes it started.
phase() {
  local name="$1"; shift
  local start cpu
  start=$(date +%s.%N)
  cpu=$(children_cpu)
  "$@"
  summary+=("$(awk -v n="$name" -v s="$start" -v e="$(date +%s.%N)" -v c0="$cpu" -v c1="$(children_cpu)" \
    'BEGIN {printf "%-11s %7.1f s wall %8.1f s CPU", n, e - s, c1 - c0}')")
  echo "test.sh: ${summary[-1]}"
}
report() {
  if [ ${#summary[@]} -gt 0 ]; then printf 'test.sh: %s\n' "${summary[@]}"; fi
  awk -v hz="$(getconf CLK_TCK)" -v w="$SECONDS" \
    '{printf "test.sh: total       %7d s wall %8.1f s CPU\n", w, ($16 + $17) / hz}' "/proc/$$/stat"
}
trap report EXIT

phase "build" "$root/scripts/build.sh" "$root/build/test" "${flags[@]}" -DRELAY_SANITIZE=address -DRELAY_FUZZ=ON
phase "tests" bash -c "cd '$root/build/test' && ctest --output-on-failure -j '$jobs' --timeout 600"
tsan_regex="^($(IFS='|'; echo "${tsan_tests[*]}"))(/[0-9]+)?\$"
phase "tsan build" env RELAY_TARGETS="${tsan_tests[*]}" "$root/scripts/build.sh" "$root/build/tsan" "${flags[@]}" -DRELAY_SANITIZE=thread
phase "tsan tests" bash -c "cd '$root/build/tsan' && ctest --output-on-failure -j '$jobs' --timeout 600 -R '$tsan_regex'"
# g++ warns where clang does not (and the reverse): the plain configure's
# compiler and build type, warnings as errors. The libraries, the server and
# the tests are compiled as a plain configure compiles them, at -O3, where
# g++'s flow analysis warns most (a plain configure builds the tests, and an
# inlined copy in a test can stop it). The bench programs, which a plain
# configure does not build, at -O0: their g++ warnings are those of its front
# end; a third less CPU than at -O1. Every target in batches of 16.
phase "gcc build" env CC=gcc CXX=g++ "$root/scripts/build.sh" "$root/build/gcc" -DCMAKE_BUILD_TYPE=Release -DRELAY_BENCH=ON \
  -DRELAY_TEST_OPTIMIZE= -DRELAY_BENCH_OPTIMIZE=-O0 -DRELAY_UNITY_BATCH_ALL=16
