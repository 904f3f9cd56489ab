#!/bin/bash
# pelorin-escl over loopback on the emulated USB printer-scanner: for each
# format, the time from the backend's last byte to the client's last byte
# (the daemon's own log gives the first, curl the second), the daemon's
# memory idle and at its peak during jobs, and its CPU while idle.
# Then the time HTTPS adds to a page that is ready, and the memory after 500
# status requests at once.
#   bench/escl_bench.sh [build-dir] [picture]
# The picture defaults to a generated 2480 x 3508 page (300 dpi A4).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
work="$(mktemp -d)"
launcher=
cleanup() {
  # The daemon ends on SIGTERM; the launcher then unplugs the printer.
  [ -s "$work/pid" ] && kill "$(cat "$work/pid")" 2>/dev/null
  [ -n "$launcher" ] && wait "$launcher" 2>/dev/null
  [ -n "${SHOW_LOG:-}" ] && cat "$work/daemon.log"
  rm -rf "$work"
}
trap cleanup EXIT

picture="${2:-}"
if [ -z "$picture" ]; then
  picture="$work/page.jpg"
  convert -size 2480x3508 plasma:white-grey -quality 90 "$picture"
fi
port=18099
tls_port=18100
mkdir -p "$work/sane"
echo pelorin >"$work/sane/dll.conf"
printf '#!/bin/bash\necho ready\n' >"$work/getctrl.sh"; chmod 755 "$work/getctrl.sh"
printf 'control-script %s\nupload-pause 0\nscan-wait-gray 0.3\nscan-wait-color 0.3\nfetch-tries 10\nfetch-pause 0.1\nrelease-pause 0.05\n' \
  "$work/getctrl.sh" >"$work/sane/pelorin.conf"
printf 'port %s\ntls-port %s\npoll-interval 5\n' "$port" "$tls_port" >"$work/escl.conf"

SANE_CONFIG_DIR="$work/sane" LD_LIBRARY_PATH="$build/sane/lib" TMPDIR="$work" STATE_DIRECTORY="$work/state" \
  "$build/testing/usbmtp/usbmtp-launch" --pictures "$picture" "$picture" -- \
  bash -c 'echo $$ >"$1/pid"; exec "$2" --config "$1/escl.conf"' _ "$work" "$build/escl/pelorin-escl" \
  >"$work/daemon.log" 2>&1 &
launcher=$!
url="http://127.0.0.1:$port/eSCL"
for _ in $(seq 100); do
  curl -sf "$url/ScannerCapabilities" -o /dev/null 2>/dev/null && break
  sleep 0.2
done
pid="$(cat "$work/pid")"
kb() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$pid/status"; }
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }

settings() {
  cat <<EOX
<?xml version="1.0" encoding="UTF-8"?>
<scan:ScanSettings xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03" xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm">
<pwg:InputSource>Platen</pwg:InputSource><scan:ColorMode>$1</scan:ColorMode>
<scan:XResolution>300</scan:XResolution><scan:YResolution>300</scan:YResolution>
<scan:DocumentFormatExt>$2</scan:DocumentFormatExt></scan:ScanSettings>
EOX
}

echo "idle: RSS $(kb VmRSS) kB"
hz="$(getconf CLK_TCK)"
c0="$(ticks)"; t0="$(date +%s.%N)"
sleep "${IDLE_SECONDS:-60}"
c1="$(ticks)"; t1="$(date +%s.%N)"
awk -v c="$((c1 - c0))" -v hz="$hz" -v t="$(echo "$t1 - $t0" | bc)" \
  'BEGIN { printf "idle CPU: %.3f %% of one core over %.0f s\n", 100 * c / hz / t, t }'

printf '| mode | format | bytes | backend last byte -> client last byte (s), 3 runs | peak RSS (kB) |\n|---|---|---|---|---|\n'
for mode in Grayscale8 RGB24; do
  for format in image/jpeg image/png application/pdf; do
    row=""
    # The peak of these three jobs alone (root may reset it).
    echo 5 >"/proc/$pid/clear_refs" 2>/dev/null || true
    for run in 1 2 3; do
      # A printer that refuses the job (503, or 500 when it failed to
      # start) is asked again after a second.
      location=
      for _ in 1 2 3 4 5; do
        t_post="$(date +%s.%N)"
        location="$(settings "$mode" "$format" | curl -s -D - -o /dev/null -H 'Content-Type: text/xml' \
          --data-binary @- "$url/ScanJobs" | tr -d '\r' | sed -n 's/^Location: //p')"
        [ -n "$location" ] && break
        sleep 1
      done
      [ -n "$location" ] || { echo "the printer refused every job"; exit 1; }
      # The client asks at once and waits for the page.
      curl -s -o "$work/page" "$location/NextDocument"
      t_end="$(date +%s.%N)"
      curl -s -o /dev/null -X DELETE "$location"
      id="${location##*/}"
      # "time T s (D s after the backend's last byte)": T counts from the
      # POST, so the backend's last byte came T - D after it.
      line="$(grep "job $id " "$work/daemon.log")"
      t="$(sed -n 's/.* time \([0-9.]*\) s (\([0-9.]*\) s after.*/\1 \2/p' <<<"$line")"
      row="$row $(awk -v c="$(echo "$t_end - $t_post" | bc)" -v t="$t" 'BEGIN { split(t, a, " "); printf "%.3f", c - (a[1] - a[2]) }')"
    done
    echo "| $mode | $format | $(stat -c %s "$work/page") |$row | $(kb VmHWM) |"
  done
done
echo "peak RSS during jobs: $(kb VmHWM) kB; now $(kb VmRSS) kB"

# A page once it is ready, fetched over HTTP and over HTTPS (the
# certificate is the service's own, self-signed: -k).
ready() {
  local id="${1##*/}"
  for _ in $(seq 300); do
    curl -s "$url/ScannerStatus" | tr -d ' \r\n' | grep -q "$id</pwg:JobUuid><scan:Age>[0-9]*</scan:Age><pwg:ImagesCompleted>1</pwg:ImagesCompleted><pwg:ImagesToTransfer>1" && return 0
    sleep 0.1
  done
  return 1
}
printf '\n| format | bytes | HTTP (s), 3 runs | HTTPS (s), 3 runs |\n|---|---|---|---|\n'
for format in image/jpeg image/png; do
  http="" https=""
  for run in 1 2 3; do
    for scheme in http https; do
      base="http://127.0.0.1:$port"
      [ "$scheme" = https ] && base="https://127.0.0.1:$tls_port"
      location="$(settings RGB24 "$format" | curl -sk -D - -o /dev/null -H 'Content-Type: text/xml' \
        --data-binary @- "$base/eSCL/ScanJobs" | tr -d '\r' | sed -n 's/^Location: //p')"
      ready "$location" || { echo "no page"; exit 1; }
      took="$(curl -sk -o "$work/page" -w '%{time_total}' "$location/NextDocument")"
      [ "$scheme" = http ] && http="$http $took" || https="$https $took"
    done
  done
  echo "| $format | $(stat -c %s "$work/page") |$http |$https |"
done

# Five hundred status requests at once, from twenty loopback addresses (one
# address may hold only its share of the connections).
echo 5 >"/proc/$pid/clear_refs" 2>/dev/null || true
before="$(kb VmRSS)"
seq 500 | xargs -P 500 -I{} sh -c 'curl -s -o /dev/null --interface "127.0.0.$(( {} % 20 + 2 ))" "$0/ScannerStatus"' "$url"
sleep 2
echo "500 status requests at once: RSS $before kB before, peak $(kb VmHWM) kB, $(kb VmRSS) kB 2 s after"
