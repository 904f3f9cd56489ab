#!/bin/bash
# Lighthouse's scores for the service's page, on desktop and on a phone:
# pelorin-escl on the emulated printer-scanner, Debian's Chromium headless,
# Lighthouse from npm (installed into a scratch folder).
#   bench/escl_lighthouse.sh [build-dir]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
work="$(mktemp -d)"
launcher=
cleanup() {
  [ -s "$work/pid" ] && kill "$(cat "$work/pid")" 2>/dev/null
  [ -n "$launcher" ] && wait "$launcher" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
port=18199
mkdir -p "$work/sane"
echo pelorin >"$work/sane/dll.conf"
printf 'port %s\ntls-port 0\n' "$port" >"$work/escl.conf"
(cd "$work" && npm install --silent --no-audit --no-fund lighthouse@12 >/dev/null)
SANE_CONFIG_DIR="$work/sane" LD_LIBRARY_PATH="$build/sane/lib" TMPDIR="$work" \
  "$build/testing/usbmtp/usbmtp-launch" --pictures "$root/testing/mtpsim/demo/colour.jpg" \
  "$root/testing/mtpsim/demo/grey.jpg" -- \
  bash -c 'echo $$ >"$1/pid"; exec "$2" --config "$1/escl.conf"' _ "$work" "$build/escl/pelorin-escl" \
  >"$work/daemon.log" 2>&1 &
launcher=$!
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$port/" -o /dev/null 2>/dev/null && break
  sleep 0.2
done
for preset in desktop mobile; do
  extra=()
  [ "$preset" = desktop ] && extra=(--preset=desktop)
  CHROME_PATH=/usr/bin/chromium "$work/node_modules/.bin/lighthouse" "http://127.0.0.1:$port/" "${extra[@]}" \
    --only-categories=accessibility,best-practices,performance --chrome-flags="--headless --no-sandbox" \
    --output=json --output-path="$work/$preset.json" --quiet
  python3 - "$work/$preset.json" "$preset" <<'EOP'
import json, sys
d = json.load(open(sys.argv[1]))
scores = " ".join("%s %d" % (k, round(v["score"] * 100)) for k, v in d["categories"].items())
a = d["audits"]
print("%s (Lighthouse %s): %s; FCP %s, LCP %s, CLS %s, TBT %s" % (
    sys.argv[2], d["lighthouseVersion"], scores, a["first-contentful-paint"]["displayValue"],
    a["largest-contentful-paint"]["displayValue"], a["cumulative-layout-shift"]["displayValue"],
    a["total-blocking-time"]["displayValue"]))
EOP
done
