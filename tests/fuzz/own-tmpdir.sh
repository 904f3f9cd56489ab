#!/bin/sh
# Runs a command with TMPDIR set to a fresh folder of its own and fails when
# the command leaves anything behind there.
#   own-tmpdir.sh command [args...]
tmp=$(mktemp -d "${TMPDIR:-/tmp}/own-tmpdir-XXXXXX") || exit 1
# Without a runtime folder Qt makes and keeps one under TMPDIR, shared by
# every run: that one is given a place apart.
runtime=
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  runtime=$(mktemp -d "${TMPDIR:-/tmp}/own-runtime-XXXXXX") || exit 1
  XDG_RUNTIME_DIR=$runtime
  export XDG_RUNTIME_DIR
fi
TMPDIR=$tmp "$@"
status=$?
left=$(ls -A "$tmp")
rm -rf -- "$tmp"
[ -n "$runtime" ] && rm -rf -- "$runtime"
if [ -n "$left" ]; then
  echo "left behind in TMPDIR:" $left >&2
  [ "$status" -eq 0 ] && status=1
fi
exit "$status"
