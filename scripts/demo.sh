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
# Absolute, as the console tool's wrapper below names paths in it.
build="$(cd "$build" && pwd)"
pictures="$root/testing/mtpsim/demo"
echo "Demo: a stand-in printer-scanner is attached. Press 开始扫描; the scan"
echo "arrives after about 40 seconds and is saved in your home directory."

# build/demo/pelorin-mtp runs the console tool on the stand-in in use.
tool="$build/demo/pelorin-mtp"
mkdir -p "$build/demo"
# write_tool <line>...: the wrapper, with the lines that prepare its environment.
write_tool() {
  {
    echo '#!/bin/bash'
    echo '# The console tool on the demo'"'"'s stand-in printer-scanner (written by scripts/demo.sh).'
    printf '%s\n' "$@"
    printf 'exec %q "$@"\n' "$stage/pelorin-mtp"
  } >"$tool"
  chmod 755 "$tool"
}

launcher="$build/testing/usbmtp/usbmtp-launch"
if [ "$mode" = auto ] && [ -x "$launcher" ]; then
  # A clean copy: no private MTP library beside it, so the real one is used.
  stage="$build/demo/usb/pelorin"
  mkdir -p "$stage/lib"
  rm -f "$stage/lib/libmtp.so.9"
  cp -f "$build/pelorin/pelorin" "$build/pelorin/pelorin-mtp" "$build/pelorin/getctrl.sh" "$stage/"
  # The bus of the running demo, for the console tool; gone when it ends.
  env_file="$build/demo/usb/bus.env"
  write_tool "env_file=$(printf '%q' "$env_file")" \
    'if [ ! -s "$env_file" ]; then' \
    '  echo "pelorin-mtp: the demo is not running; start it with scripts/run.sh --demo" >&2' \
    '  exit 1' \
    'fi' \
    'while IFS= read -r line; do export "$line"; done <"$env_file"'
  echo "Console tool on the same device, from another shell: $tool files"
  # /Music as in the simulated demo's scenario, for the console tool's examples.
  exec "$launcher" --pictures "$pictures/colour.jpg" "$pictures/grey.jpg" --folder Music \
    --env-file "$env_file" -- "$stage/pelorin"
fi

stage="$build/demo/sim/pelorin"
mkdir -p "$stage/lib"
cp -f "$build/pelorin/pelorin" "$build/pelorin/pelorin-mtp" "$build/pelorin/getctrl.sh" "$stage/"
cp -f "$build/testing/mtpsim/lib/libmtp.so.9" "$stage/lib/"
# Each process holds its own simulated device: the tool sees the demo's
# device as it starts out.
write_tool "export PELORIN_MTPSIM_SCENARIO=$(printf '%q' "$pictures")"
echo "Console tool on a device like this one, from another shell: $tool files"
export PELORIN_MTPSIM_SCENARIO="$pictures"
exec "$stage/pelorin"
