# Sourced by the window tests. start_private_display starts an X server of
# its own that picks a free display itself, so parallel runs never race for
# a display number; it sets $display, $x_pid and $app_env. Needs $work and
# fail().
start_private_display() {
  Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
  x_pid=$!
  for _ in $(seq 300); do
    [ -s "$work/display" ] && break
    sleep 0.1
  done
  [ -s "$work/display" ] || { cat "$work/xvfb.log" >&2; fail "Xvfb did not start"; }
  display=":$(head -n1 "$work/display")"
  app_env=(env DISPLAY="$display" HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
    XDG_CACHE_HOME="$work/home/.cache" XDG_DATA_HOME="$work/home/.local/share" NO_AT_BRIDGE=1
    GSETTINGS_BACKEND=memory)
}

# The environment a test's vorpix runs in, as a command prefix: the private
# display and a home of its own, so nothing of the user's settings is read or
# written. Set by start_private_display.
#   "${app_env[@]}" VORPIX_BACKEND_DIR=... "$vorpix" &
app_env=()

# Removes $work once the program's helper processes are gone. The web view's
# own processes outlive the program by a moment and may still write their
# caches under the private home, so a first removal can meet a folder that
# is filling again; try for a while, then leave the folder behind with a
# warning rather than fail a test that has passed.
remove_work() {
  for _ in $(seq 100); do
    rm -rf "$work" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "warning: could not remove $work" >&2
}

# Ends the program started in the background as $app_pid politely (SIGTERM)
# and fails unless it ends, cleanly, within 30 s; $1 names it in the
# failure. Clears $app_pid.
stop_app() {
  kill -TERM "$app_pid"
  local status=""
  for _ in $(seq 300); do
    if ! kill -0 "$app_pid" 2>/dev/null; then
      wait "$app_pid" && status=0 || status=$?
      break
    fi
    sleep 0.1
  done
  [ -n "$status" ] || fail "$1 did not end after SIGTERM"
  app_pid=""
  [ "$status" = 0 ] || fail "$1 ended with status $status"
}
