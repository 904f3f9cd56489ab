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

# Runs a command under an X server of its own. Xvfb picks a free display
# number itself and says which; xvfb-run -a guesses one from the lock files
# and fails when another checkout's run takes that number first.
with_xserver() {
  local said rc=0 xvfb n
  said="$(mktemp)"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$said" 2>/dev/null &
  xvfb=$!
  for _ in $(seq 300); do
    grep -q . "$said" && break
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.1
  done
  n="$(head -n1 "$said")"
  rm -f "$said"
  if [ -z "$n" ]; then
    echo "Xvfb did not start" >&2
    kill "$xvfb" 2>/dev/null || true
    return 1
  fi
  DISPLAY=":$n" "$@" || rc=$?
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  return "$rc"
}

run_suite() {
  local build="$1"; shift
  cmake -S "$root" -B "$build" "$@" >/dev/null
  cmake --build "$build" -j"$jobs"
  # Real-window tests need an X server; the rest use the offscreen platform.
  (cd "$build" && with_xserver ctest --output-on-failure -j"$jobs" --timeout 600)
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
