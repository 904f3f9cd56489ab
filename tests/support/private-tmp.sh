#!/bin/bash
# Runs a command with a /tmp of its own, in a mount namespace made for it
# (started as "unshare --mount -- bash private-tmp.sh ..."): the folder given
# first is mounted on /tmp, so nothing outside can meet the command's fixed
# paths there or remove them. What of the old /tmp the command needs is
# carried in where it was: the folders named before "--" (a build tree or a
# clone that lies in /tmp), the temporary folder ($TMPDIR), the emulated
# USB bus ($USBMTP_BUS), the X server's sockets and its authority file's
# folder. The command replaces this script, so it keeps the pid the caller
# started.
#
# private-tmp.sh <folder for /tmp> [<folder to carry>...] -- <command> [<argument>...]
set -e
own=$1
shift
wanted=()
while [ "$#" -gt 0 ] && [ "$1" != -- ]; do
  wanted+=("$1")
  shift
done
shift
wanted+=("${TMPDIR:-/tmp}" "$(dirname "${USBMTP_BUS:-/nonexistent/x}")" /tmp/.X11-unix
         "$(dirname "${XAUTHORITY:-/nonexistent/x}")")
carried=()
for path in "${wanted[@]}"; do
  path="$(cd "$path" 2>/dev/null && pwd)" || continue
  if [[ "$path" == /tmp/* ]] && [[ " ${carried[*]-} " != *" $path "* ]]; then
    carried+=("$path")
  fi
done
# Each is held open before /tmp is covered and mounted from its descriptor,
# taken as it is: a path to it would name the new /tmp.
fds=()
for path in "${carried[@]}"; do
  exec {fd}<"$path"
  fds+=("$fd")
done
mount --bind "$own" /tmp
for i in "${!carried[@]}"; do
  mkdir -p "${carried[$i]}"
  mount --no-canonicalize --bind "/proc/$$/fd/${fds[$i]}" "${carried[$i]}"
done
for fd in "${fds[@]}"; do
  exec {fd}<&-
done
exec "$@"
