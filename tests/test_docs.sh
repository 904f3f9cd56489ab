#!/bin/bash
# Runs the "try it" examples of the README and the docs as a reader would:
# in a fresh clone, from its top, in the order given, each block as written
# (the indented block after a line "<!-- try-it -->"; "<!-- try-it
# background, ready: COMMAND -->" starts a block that keeps running, such as
# the demo, and goes on once COMMAND succeeds). Every block must succeed, and
# the clone must be as clean afterwards as before.
#
# test_docs.sh <source dir>
#
# With root it runs in network and mount namespaces of its own: the
# examples' fixed port and the program's fixed work folder in /tmp meet no
# other checkout's. The demo needs an X server: one of its own where Xvfb
# is at hand, else DISPLAY.
set -uo pipefail
src="$(cd "$1" && pwd)"
self="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"
skipped=77
provided() { [[ ",${PELORIN_TEST_PROVIDES:-}," == *",$1,"* ]]; }
# shellcheck source=support/xserver.sh
. "$(dirname "$self")/support/xserver.sh"

if [ -z "${DISPLAY:-}" ] && ! command -v Xvfb >/dev/null 2>&1; then
  if provided display; then
    echo "FAIL: no Xvfb although the test command provides X servers"
    exit 1
  fi
  echo "skipped: the demo needs an X server (Xvfb or DISPLAY)"
  exit "$skipped"
fi

# The demo's window goes to the X server this test was given, whatever
# platform the caller's Qt setting names.
unset QT_QPA_PLATFORM

work="${PELORIN_DOCS_WORK:-}"
if [ -z "$work" ]; then
  work="$(mktemp -d "${TMPDIR:-/tmp}/pelorin-docs.XXXXXX")"
  trap 'rm -rf "$work"' EXIT
  # The demo's window stays up through the later examples: on an X server
  # of its own where Xvfb is at hand, no other test's click or key reaches
  # it. It is started out here, where its display number is chosen among
  # the machine's.
  if command -v Xvfb >/dev/null 2>&1; then
    if start_xserver "$work"; then
      trap 'kill "$XSERVER_PID" 2>/dev/null; wait "$XSERVER_PID" 2>/dev/null; rm -rf "$work"' EXIT
    elif [ -z "${DISPLAY:-}" ]; then
      cat "$work/xvfb.log"
      echo "FAIL: Xvfb did not start"
      exit 1
    else
      echo "note: Xvfb did not start; the demo uses $DISPLAY"
    fi
  fi
  if [ "$(id -u)" = 0 ]; then
    # A /tmp of its own and a loopback of its own.
    mkdir -p "$work/tmp" && chmod 1777 "$work/tmp"
    PELORIN_DOCS_WORK="$work" unshare --net --mount -- \
      bash "$(dirname "$self")/support/private-tmp.sh" "$work/tmp" "$src" "$(dirname "$self")" -- \
      bash -c 'ip link set lo up && exec bash "$0" "$1"' "$self" "$src"
    exit $?
  elif provided root; then
    echo "FAIL: root is provided, yet the test does not run as root"
    exit 1
  fi
fi

clone="$work/clone"
if ! git clone --quiet "$src" "$clone"; then
  echo "FAIL: git clone of $src"
  exit 1
fi
before="$(git -C "$clone" status --porcelain)"
# A reader's fresh home: what the examples keep there (the service's own
# certificate, the program's settings) stays out of the tester's.
export HOME="$work/home"
mkdir -p "$HOME"
unset XDG_STATE_HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME

# The blocks, in the order a reader meets them: the README, then the pages it
# sends the reader to.
blocks="$work/blocks"
mkdir -p "$blocks"
n=0
marker='^<!-- try-it( background, ready: (.*))? -->$'
for doc in README.md docs/console-tools.md docs/sane.md docs/escl.md; do
  capture=no
  while IFS= read -r line || [ -n "$line" ]; do
    if [[ "$line" =~ $marker ]]; then
      n=$((n + 1))
      capture=yes
      printf '%s\n' "$doc" >"$blocks/$n.doc"
      printf '%s' "${BASH_REMATCH[2]}" >"$blocks/$n.ready"
      : >"$blocks/$n.sh"
      continue
    fi
    if [ "$capture" = yes ]; then
      if [[ "$line" == "    "* ]]; then
        printf '%s\n' "${line#    }" >>"$blocks/$n.sh"
      elif [ -n "$line" ] || [ -s "$blocks/$n.sh" ]; then
        capture=no
      fi
    fi
  done <"$clone/$doc"
done
if [ "$n" -eq 0 ]; then
  echo "FAIL: no try-it block found"
  exit 1
fi

failures=0
ran=0
background=()
port_taken() { (exec 3<>/dev/tcp/127.0.0.1/8095) 2>/dev/null; }
cd "$clone" || exit 1
for i in $(seq "$n"); do
  doc="$(cat "$blocks/$i.doc")"
  ready="$(cat "$blocks/$i.ready")"
  echo "--- $doc, example $i:"
  sed 's/^/    /' "$blocks/$i.sh"
  if grep -q 8095 "$blocks/$i.sh" && port_taken; then
    echo "skipped: port 8095 is taken here (root would give the test a network of its own)"
    skipped_any=yes
    continue
  fi
  ran=$((ran + 1))
  if [ -n "$ready" ]; then
    setsid bash -e "$blocks/$i.sh" >"$work/$i.log" 2>&1 </dev/null &
    background+=("$!")
    # The first build of a fresh clone on two cores takes minutes.
    up=no
    for _ in $(seq 450); do
      if bash -c "$ready" >/dev/null 2>&1; then up=yes; break; fi
      kill -0 "$!" 2>/dev/null || break
      sleep 2
    done
    if [ "$up" = yes ]; then
      echo "ok: running, and \"$ready\" answers"
    else
      tail -30 "$work/$i.log"
      echo "FAIL: \"$ready\" never answered"
      failures=$((failures + 1))
      break
    fi
  else
    if timeout 300 bash -e "$blocks/$i.sh" >"$work/$i.log" 2>&1 </dev/null; then
      echo "ok"
    else
      cat "$work/$i.log"
      echo "FAIL: the example ended with an error"
      failures=$((failures + 1))
    fi
  fi
done

for pid in "${background[@]}"; do
  kill -TERM -- "-$pid" 2>/dev/null
done
for pid in "${background[@]}"; do
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$pid" 2>/dev/null
done
wait 2>/dev/null

after="$(git -C "$clone" status --porcelain)"
if [ "$after" = "$before" ]; then
  echo "ok: the clone is as clean as before"
else
  echo "$after"
  echo "FAIL: the examples left files in the clone"
  failures=$((failures + 1))
fi

echo
echo "$ran of $n examples run"
if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
if [ "${skipped_any:-no}" = yes ]; then
  exit "$skipped"
fi
echo "all examples work as written"
