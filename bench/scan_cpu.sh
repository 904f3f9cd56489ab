#!/bin/bash
# CPU time of the real program during one black-and-white scan against the
# simulated printer-scanner, against the wall time of that scan. The waits
# of a scan (5 s after the upload, 24 + 3 one-second frames, 6 s after the
# release) must not burn CPU.
#   bench/scan_cpu.sh [build-dir] [picture]
# Needs an X server (run it under xvfb-run) and xdotool. The picture
# defaults to a generated 2480 x 3508 page (300 dpi A4).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
work="$(mktemp -d)"
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
pid=

picture="${2:-}"
if [ -z "$picture" ]; then
  picture="$work/page.jpg"
  convert -size 2480x3508 plasma:white-grey -quality 90 "$picture"
fi
mkdir -p "$work/pelorin/lib" "$work/home"
cp "$build/pelorin/pelorin" "$build/pelorin/getctrl.sh" "$work/pelorin/"
cp "$build/testing/mtpsim/lib/libmtp.so.9" "$work/pelorin/lib/"
cat > "$work/scenario.txt" <<EOT
device 2a5c:6200
folder /scan
scanner status 1
scanner colour $picture
scanner grey $picture
scanner after-reopens 1
EOT

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
window_of() { xdotool search --all --onlyvisible --pid "$pid" --name . 2>/dev/null || true; }

HOME="$work/home" PELORIN_MTPSIM_SCENARIO="$work/scenario.txt" \
  "$work/pelorin/pelorin" >"$work/console.log" 2>&1 &
pid=$!
main=""
for _ in $(seq 100); do main="$(window_of | head -1)"; [ -n "$main" ] && break; sleep 0.2; done
[ -n "$main" ] || { echo "no window"; exit 1; }
sleep 1
hz="$(getconf CLK_TCK)"
t0="$(date +%s.%N)"; c0="$(ticks "$pid")"
xdotool windowraise "$main" mousemove --window "$main" 685 609 click 1

# The result box is the second window of the process.
box=""
while [ -z "$box" ]; do
  box="$(window_of | grep -v "^$main\$" | head -1 || true)"
  sleep 0.1
done
t1="$(date +%s.%N)"; c1="$(ticks "$pid")"
# The fetch ends when the picture lands in the work directory.
fetched="$(date +%s.%N -r /tmp/Pelorintmp/data/01.jpg)"

awk -v t0="$t0" -v t1="$t1" -v c0="$c0" -v c1="$c1" -v hz="$hz" -v f="$fetched" 'BEGIN {
  wall = t1 - t0; cpu = (c1 - c0) / hz;
  printf "scan wall time      %6.1f s\n", wall;
  printf "process CPU time    %6.2f s  (%.1f%% of one core)\n", cpu, 100 * cpu / wall;
  printf "picture fetched to result box  %5.2f s\n", t1 - f;
}'
xdotool windowfocus --sync "$box" key Return
sleep 0.5
xdotool windowraise "$main" mousemove --window "$main" 875 609 click 1
wait "$pid" || true
ls "$work/home"
