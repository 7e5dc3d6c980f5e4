#!/usr/bin/env bash
# An installed tree runs on its own: `cmake --install` into a fresh prefix,
# then the installed program is started on a private X server with the
# checkout hidden from it (a private mount namespace lays an empty folder
# over it), and its backend must serve the web pages of the installed
# share/vorpix/static. Started again with a page of ours in place of the
# installed index, it analyses a folder holding a HEIC photo, which only the
# HEIF worker of the installed tree can decode (the build tree's is hidden
# with the checkout); the page reports the outcome through a link that a
# stand-in xdg-open records.
#   install_e2e.sh <build folder> <source folder>
# Exits 77 (skipped) where no private mount namespace can be made.
set -euo pipefail

build="$1"
source_root="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=private_display.sh
. "$here/private_display.sh"
work="$(mktemp -d "${TMPDIR:-/tmp}/vorpix-install-XXXXXX")"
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
  if [ -f "$work/app.log" ]; then
    echo "--- application output" >&2
    cat "$work/app.log" >&2
  fi
  exit 1
}

case "$work" in
  "$source_root"/*) fail "the temporary folder $work lies inside the checkout" ;;
esac
if ! unshare --mount true 2>/dev/null; then
  echo "SKIP: no private mount namespace here, so the checkout cannot be hidden" >&2
  exit 77
fi

prefix="$work/prefix with space"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install failed"; }

# The layout.
[ -x "$prefix/bin/vorpix" ] || fail "bin/vorpix missing"
[ -x "$prefix/lib/vorpix/vorpix-heif-worker" ] || fail "lib/vorpix/vorpix-heif-worker missing"
cmp -s "$source_root/static/index.html" "$prefix/share/vorpix/static/index.html" ||
  fail "share/vorpix/static/index.html is not the checkout's page"
cmp -s "$source_root/assets/logos/default.png" "$prefix/share/vorpix/assets/logos/default.png" ||
  fail "share/vorpix/assets/logos/default.png is not the checkout's frame logo"
entry="$prefix/share/applications/com.vorpix.desktop.desktop"
[ -f "$entry" ] || fail "desktop entry missing"
head -n1 "$entry" | grep -qx '\[Desktop Entry\]' || fail "desktop entry has no group header"
grep -qx "Exec=\"$prefix/bin/vorpix\"" "$entry" || fail "desktop entry: $(grep '^Exec=' "$entry")"
grep -qx 'Type=Application' "$entry" || fail "desktop entry has no type"
grep -qx 'StartupWMClass=com.vorpix.desktop' "$entry" || fail "desktop entry has no window class"

# A file only the installed pages hold: served only when the backend found
# the installed resource folder.
marker="installed $(date +%s%N) $$"
printf '%s' "$marker" >"$prefix/share/vorpix/static/install-check.txt"

mkdir -p "$work/home" "$work/bin"
cat > "$work/bin/xdg-open" <<STANDIN
#!/bin/sh
printf '%s\n' "\$1" >> "$work/opened"
STANDIN
chmod +x "$work/bin/xdg-open"
start_private_display

# Starts the installed program. The checkout, the build folder with it,
# disappears under an empty tmpfs for the program only; unshare and sh end
# in an exec, so $! is the program.
start_installed() {
  env -u VORPIX_BACKEND_DIR unshare --mount sh -c \
    'mount -t tmpfs vorpix-hidden "$1" && shift && exec "$@"' sh "$source_root" \
    "${app_env[@]}" PATH="$work/bin:$PATH" "$prefix/bin/vorpix" >"$work/app.log" 2>&1 &
  app_pid=$!
}

start_installed

# The backend's port: the loopback listener among the program's sockets.
find_port() {
  python3 - "$app_pid" <<'PY'
import os, sys
pid = sys.argv[1]
inodes = set()
for fd in os.listdir(f"/proc/{pid}/fd"):
    try:
        target = os.readlink(f"/proc/{pid}/fd/{fd}")
    except OSError:
        continue
    if target.startswith("socket:["):
        inodes.add(target[8:-1])
with open(f"/proc/{pid}/net/tcp") as table:
    next(table)
    for row in table:
        f = row.split()
        local, state, inode = f[1], f[3], f[9]
        if state == "0A" and inode in inodes and local.startswith("0100007F:"):
            print(int(local.split(":")[1], 16))
            break
PY
}
fetch() {
  python3 -c 'import sys, urllib.request; sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=30).read().decode())' "$1"
}

port=""
for _ in $(seq 600); do
  kill -0 "$app_pid" 2>/dev/null || fail "the installed vorpix ended early"
  port="$(find_port 2>/dev/null || true)"
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || fail "the installed vorpix opened no loopback listener"

served="$(fetch "http://127.0.0.1:$port/static/install-check.txt")" ||
  fail "the installed pages are not served (the backend did not take share/vorpix)"
[ "$served" = "$marker" ] || fail "served: $served"
fetch "http://127.0.0.1:$port/" >"$work/index.html" || fail "the index page is not served"
cmp -s "$work/index.html" "$prefix/share/vorpix/static/index.html" ||
  fail "the index page served is not the installed one"
stop_app "the installed vorpix"

# A HEIC photo analysed by the installed program: coded on one thread, so
# its bytes are the same on every machine.
convert=/usr/bin/convert
[ -x "$convert" ] || convert=convert
mkdir -p "$work/photos"
"$convert" rose: -resize '320x200!' -quality 95 "$work/rose.jpg"
heif-enc -q 80 -p x265:pools=none -p x265:frame-threads=1 "$work/rose.jpg" \
  -o "$work/photos/IMG_0001.HEIC" >/dev/null || fail "heif-enc (libheif-examples) failed"
cp "$here/fixtures/heic_page.html" "$prefix/share/vorpix/static/index.html"
printf '%s' "$work/photos" >"$prefix/share/vorpix/static/heic-folder.txt"
start_installed
for _ in $(seq 600); do
  [ -s "$work/opened" ] && break
  kill -0 "$app_pid" 2>/dev/null || fail "the installed vorpix ended early"
  sleep 0.1
done
[ -s "$work/opened" ] || fail "the page reported no analysis"
report="$(python3 -c 'import sys, urllib.parse
q = urllib.parse.parse_qs(urllib.parse.urlsplit(open(sys.argv[1]).readline().strip()).query)
print(" ".join(f"{k}={q.get(k, [chr(45)])[0]}" for k in ("status", "total", "skipped", "reasons")))' \
  "$work/opened")"
[ "$report" = "status=done total=1 skipped=0 reasons=-" ] ||
  fail "the HEIC photo was not analysed with the installed worker: $report"
stop_app "the installed vorpix"
echo "ok: installed into $prefix, started, served its own pages on port $port, analysed a HEIC photo"
