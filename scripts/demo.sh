#!/bin/bash
# Starts Pelorin against a stand-in printer-scanner that answers a scan with
# a sample page:
#  - with the test fixture's packages (umtp-responder, libusb-1.0-0-dev) and
#    a test build: the real MTP library talking to an emulated USB
#    printer-scanner (build/testing/usbmtp);
#  - otherwise, or with --sim: the simulated MTP library (its libmtp.so.9 in
#    the lib/ beside a copy of the program).
#   scripts/demo.sh [build-dir] [--sim]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
mode=auto
for arg in "$@"; do
  case "$arg" in
    --sim) mode=sim ;;
    *) build="$arg" ;;
  esac
done
pictures="$root/testing/mtpsim/demo"
echo "Demo: a stand-in printer-scanner is attached. Press 开始扫描; the scan"
echo "arrives after about 40 seconds and is saved in your home directory."

launcher="$build/testing/usbmtp/usbmtp-launch"
if [ "$mode" = auto ] && [ -x "$launcher" ]; then
  # A clean copy: no private MTP library beside it, so the real one is used.
  stage="$build/demo/usb/pelorin"
  mkdir -p "$stage/lib"
  rm -f "$stage/lib/libmtp.so.9"
  cp -f "$build/pelorin/pelorin" "$build/pelorin/getctrl.sh" "$stage/"
  exec "$launcher" --pictures "$pictures/colour.jpg" "$pictures/grey.jpg" -- "$stage/pelorin"
fi

stage="$build/demo/sim/pelorin"
mkdir -p "$stage/lib"
cp -f "$build/pelorin/pelorin" "$build/pelorin/getctrl.sh" "$stage/"
# The console tool too, for trying it on the same simulated device.
[ -x "$build/pelorin/pelorin-mtp" ] && cp -f "$build/pelorin/pelorin-mtp" "$stage/"
cp -f "$build/testing/mtpsim/lib/libmtp.so.9" "$stage/lib/"
export PELORIN_MTPSIM_SCENARIO="$pictures"
exec "$stage/pelorin"
