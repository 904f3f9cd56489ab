#!/bin/bash
# Starts Pelorin against the simulated printer-scanner: a copy of the built
# program with the simulator's libmtp.so.9 in the lib/ beside it, and a
# scenario of a ready printer that answers a scan with a sample page.
#   scripts/demo.sh [build-dir]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
stage="$build/demo/pelorin"

mkdir -p "$stage/lib"
cp -f "$build/pelorin/pelorin" "$build/pelorin/getctrl.sh" "$stage/"
cp -f "$build/mtpsim/lib/libmtp.so.9" "$stage/lib/"

export PELORIN_MTPSIM_SCENARIO="$root/mtpsim/demo"
echo "Demo: a simulated printer-scanner is attached. Press 开始扫描; the scan"
echo "arrives after about 40 seconds and is saved in your home directory."
exec "$stage/pelorin"
