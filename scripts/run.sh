#!/bin/bash
# Installs what is needed, builds Pelorin and starts it.
#   scripts/run.sh          start against the attached printer
#   scripts/run.sh --demo   start against the simulated printer-scanner
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
build="$root/build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"

if [ "${1:-}" = "--demo" ]; then
  exec "$root/scripts/demo.sh" "$build"
fi
# The program insists on being started by a path that holds "/pelorin".
exec "$build/pelorin/pelorin"
