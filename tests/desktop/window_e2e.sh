#!/usr/bin/env bash
# The real window on a private X server: the shell frames a fixture page from
# the backend, the page calls a token-guarded route and asks through the
# bridge for a link to be opened; a stand-in xdg-open records the link. The
# screenshot stays in the build folder for people to look at.
#   window_e2e.sh <vorpix executable> <output folder>
set -euo pipefail

vorpix="$1"
out="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=private_display.sh
. "$here/private_display.sh"
work="$(mktemp -d "${TMPDIR:-/tmp}/vorpix-e2e-XXXXXX")"
app_pid=""
x_pid=""
cleanup() {
  if [ -n "$app_pid" ]; then kill -KILL "$app_pid" 2>/dev/null || true; fi
  if [ -n "$x_pid" ]; then kill "$x_pid" 2>/dev/null || true; fi
  remove_work
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- application output" >&2
  cat "$work/app.log" >&2 || true
  exit 1
}

mkdir -p "$work/backend/static" "$work/bin" "$work/home"
cp "$here/fixtures/bridge_page.html" "$work/backend/static/index.html"
cat > "$work/bin/xdg-open" <<STANDIN
#!/bin/sh
printf '%s|%s\n' "\$#" "\$*" >> "$work/opened"
STANDIN
chmod +x "$work/bin/xdg-open"

start_private_display

"${app_env[@]}" VORPIX_BACKEND_DIR="$work/backend" PATH="$work/bin:$PATH" "$vorpix" \
  >"$work/app.log" 2>&1 &
app_pid=$!

# Waits until xdg-open has been started \$1 times.
wait_links() {
  for _ in $(seq 600); do
    if [ -f "$work/opened" ] && [ "$(wc -l < "$work/opened")" -ge "$1" ]; then return 0; fi
    kill -0 "$app_pid" 2>/dev/null || fail "vorpix ended early"
    sleep 0.1
  done
  fail "xdg-open was started $(cat "$work/opened" 2>/dev/null | wc -l) times, not $1"
}

wait_links 1
expected="1|https://example.invalid/bridge?health=200&unguarded=403&backend=vorpix-native&handlers=none"
got="$(head -n1 "$work/opened")"
[ "$got" = "$expected" ] || fail "xdg-open got: $got"

# The page turns green once the shell has answered the link request (the
# corner is looked at: the folder dialog soon covers the middle).
shot="$out/vorpix-window.png"
pixel() { convert "$shot" -format "%[hex:p{$1,$2}]" info:; }
green=""
for _ in $(seq 100); do
  import -display "$display" -window root "$shot"
  if [ "$(pixel 1250 820)" = "00AA00" ]; then green=1; break; fi
  sleep 0.2
done
[ -n "$green" ] || fail "the framed page did not report the link as opened (pixel $(pixel 1250 820))"
# The rail's warm light background (#f4f0e8 under a faint tint).
rail="$(pixel 150 600)"
r=$((16#${rail:0:2})); g=$((16#${rail:2:2})); b=$((16#${rail:4:2}))
if [ "$r" -lt 224 ] || [ "$g" -lt 216 ] || [ "$b" -lt 200 ] || [ "$r" -lt "$b" ]; then
  fail "the rail is not drawn (pixel $rail)"
fi

# Then the page opens the backend's folder dialog and nobody answers it.
wait_links 2
[ "$(sed -n 2p "$work/opened")" = "1|https://example.invalid/browsing" ] || fail "second link: $(sed -n 2p "$work/opened")"
sleep 1
import -display "$display" -window root "$out/vorpix-folder-dialog.png"

# A polite termination closes the window like a close request: the open
# dialog is failed, the backend stops, and the process ends cleanly instead
# of waiting for the dialog for ever.
stop_app vorpix
echo "ok: link recorded, page framed, screenshot at $shot"
