#!/bin/bash
# Installs what is needed, builds Pelorin and starts it.
#   scripts/run.sh                start against the attached printer
#   scripts/run.sh --demo         start against a stand-in printer-scanner
#   scripts/run.sh --demo --sim   the same, on the simulated MTP library
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
build="$root/build"
jobs="$(nproc)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The program and the console tool, and the doors beside them where their
# packages are present (the SANE backend with its helper, the network
# scanner service), which the docs' "try a build" examples use;
# scripts/test.sh builds the rest.
targets=(pelorin pelorin-mtp)
known="$(cmake --build "$build" --target help)"
for t in sane_pelorin pelorin-scan-session pelorin-escl; do
  if grep -qx "\.\.\. $t" <<<"$known"; then
    targets+=("$t")
  fi
done
cmake --build "$build" -j"$jobs" --target "${targets[@]}"

# Lines on this console that are not ours: the MTP library does not know the
# printer's USB ids and says so each time it opens it.
echo "Note: \"Device 0 (VID=2a5c and PID=6200) is UNKNOWN in libmtp ... Please report this VID/PID ...\""
echo "comes from the MTP library, which does not list this printer; Pelorin uses it all the same."

if [ "${1:-}" = "--demo" ]; then
  shift
  cmake --build "$build" -j"$jobs" --target mtpsim_shared
  # The emulated USB printer-scanner exists where its packages are present.
  cmake --build "$build" -j"$jobs" --target usbmtp_launch usbmtp_scanner usbmtp_libusb usbmtp_ffsshim \
    >/dev/null 2>&1 || echo "The emulated USB printer-scanner is not available; using the simulated one."
  exec "$root/scripts/demo.sh" "$build" "$@"
fi
# The program insists on being started by a path that holds "/pelorin".
exec "$build/pelorin/pelorin"
