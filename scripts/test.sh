#!/bin/bash
# Installs what is needed, builds Pelorin and runs the whole test suite:
# once in a normal build, once with AddressSanitizer and
# UndefinedBehaviorSanitizer, and the threaded parts' tests with
# ThreadSanitizer.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
jobs="$(nproc)"
# A caller's TMPDIR that is no writable folder decides nothing here; each
# test program makes a temporary folder of its own in any case.
if [ -n "${TMPDIR:-}" ] && ! { [ -d "$TMPDIR" ] && [ -w "$TMPDIR" ]; }; then
  unset TMPDIR
fi

# What this command provides: a test that would skip for want of it fails.
provides=display
[ "$(id -u)" = 0 ] && provides="$provides,root"
export PELORIN_TEST_PROVIDES="$provides"

run_suite() {
  local build="$1"; shift
  cmake -S "$root" -B "$build" "$@" >/dev/null
  cmake --build "$build" -j"$jobs"
  # Each real-window test starts an X server of its own (Xvfb); the rest use
  # the offscreen platform.
  (cd "$build" && ctest --output-on-failure -j"$jobs" --timeout 600)
}

run_suite "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS="detect_leaks=1" \
  run_suite "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DPELORIN_SANITIZE=ON
# The threaded parts' in-process tests (the network scanner service's and
# the SANE backend's) under ThreadSanitizer, in a small build of their own.
cmake -S "$root" -B "$root/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELORIN_TSAN=ON >/dev/null
cmake --build "$root/build-tsan" -j"$jobs" --target test_escl_units test_sane_backend
(cd "$root/build-tsan" && TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
   ctest --output-on-failure -j"$jobs" -R '^(test_escl_units|test_sane_backend)$')
# The fuzz targets in a small clang build of their own, each run briefly.
cmake -S "$root" -B "$root/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELORIN_FUZZ=ON \
  -DPELORIN_BUILD_TESTS=OFF -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$root/build-fuzz" -j"$jobs" --target fuzz_targets
(cd "$root/build-fuzz" && ctest --output-on-failure -j"$jobs" -L fuzz)
echo "All tests passed."
