# Sourced by the shell tests: start_xserver DIR starts an X server of the
# caller's own (Xvfb, on a display number it picks itself), its messages in
# DIR/xvfb.log, and sets DISPLAY and XSERVER_PID; it returns 1 when the
# server does not come up.
start_xserver() {
  local said="$1/xvfb-display"
  : >"$said"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$said" >"$1/xvfb.log" 2>&1 </dev/null &
  XSERVER_PID=$!
  for _ in $(seq 300); do
    [ -s "$said" ] && break
    kill -0 "$XSERVER_PID" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -s "$said" ]; then
    kill "$XSERVER_PID" 2>/dev/null
    return 1
  fi
  DISPLAY=":$(head -n1 "$said")"
  export DISPLAY
  unset XAUTHORITY
}
