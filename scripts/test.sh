#!/usr/bin/env bash
# Installs what is missing, builds, runs every fuzz target for a bounded time
# (ORBLIB_FUZZ_SECONDS each, default 60; 0 skips them), then runs the whole
# test suite in the default build, under AddressSanitizer +
# UndefinedBehaviorSanitizer, and under ThreadSanitizer. Before them, a clang
# build checks the lock annotations (ORBLIB_THREAD_SAFETY_BUILD=0 skips it).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --test
jobs=$(nproc)

# The tests talk only to loopback. Where the machine allows it, they run in a
# network namespace of their own that has nothing but loopback, so that not
# even a mistaken lookup can leave the machine.
isolate=()
if unshare -n true 2>/dev/null; then
  isolate=(unshare -n sh -c 'ip link set lo up && exec "$0" "$@"')
fi

fuzz_seconds=${ORBLIB_FUZZ_SECONDS:-60}
if [[ $fuzz_seconds -gt 0 ]]; then
  echo "=== fuzz"
  "${isolate[@]}" scripts/fuzz.sh "$fuzz_seconds"
fi

# The lock annotations (platform/thread_annotations.h) are checked by clang's
# -Wthread-safety with -Werror: a build of the library and the host's core only.
if [[ ${ORBLIB_THREAD_SAFETY_BUILD:-1} != 0 ]]; then
  echo "=== clang-tsa (build only)"
  cmake --preset clang-tsa >/dev/null
  cmake --build --preset clang-tsa -j "$jobs"
fi

for preset in ${ORBLIB_PRESETS:-default asan tsan}; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  "${isolate[@]}" ctest --preset "$preset" -j "$jobs"
done
