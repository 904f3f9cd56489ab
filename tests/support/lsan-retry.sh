#!/bin/bash
# Runs one test program of the sanitizer build. At exit LeakSanitizer stops
# every thread with a tracer of its own; on a loaded machine that tracer now
# and then crashes ("LeakSanitizer has encountered a fatal error") after all
# tests have passed. That says nothing about the code under test, so such a
# run is made once more. A leak report, a failed test or any other ending
# counts as it is.
set -u
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
for attempt in 1 2; do
  "$@" 2>&1 | tee "$out"
  rc=${PIPESTATUS[0]}
  if [ "$rc" -ne 0 ] && [ "$attempt" = 1 ] &&
     grep -q "LeakSanitizer has encountered a fatal error" "$out" &&
     ! grep -q "LeakSanitizer: detected memory leaks" "$out" &&
     ! grep -q "^\[  FAILED  \]" "$out" && grep -q "^\[  PASSED  \]" "$out"; then
    echo "lsan-retry: LeakSanitizer's tracer crashed after every test had passed; running them once more" >&2
    continue
  fi
  exit "$rc"
done
