#!/bin/sh
# Runs a test program on a virtual X screen of 1920x1080 in a private D-Bus
# session, with a notification server that logs its calls
# ($KESTOVA_NOTIFY_LOG) and a settings database of its own that
# `gsettings set` reaches through dconf.
set -e
# Listing the cases needs no screen.
for a in "$@"; do
  if [ "$a" = "--gtest_list_tests" ]; then exec "$@"; fi
done
if [ "$1" = "--in-session" ]; then
  shift
  /usr/bin/python3 -m dbusmock --template notification_daemon -l "$KESTOVA_NOTIFY_LOG" >/dev/null 2>&1 &
  mock=$!
  gdbus wait --session --timeout 60 org.freedesktop.Notifications
  set +e
  "$@"
  rc=$?
  kill "$mock" 2>/dev/null
  exit $rc
fi
dir=$(mktemp -d)
xvfb=
trap 'if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null; fi; rm -rf "$dir"' EXIT
mkfifo "$dir/display"
# -noreset: by default the server resets when its last client leaves, and a
# client that connects in that moment is dropped ("cannot open display").
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
# Xvfb writes its display number once it takes clients.
read -r n <"$dir/display"
mkdir -p "$dir/config" "$dir/runtime"
chmod 700 "$dir/runtime"
export DISPLAY=":$n" XDG_CONFIG_HOME="$dir/config" XDG_RUNTIME_DIR="$dir/runtime" GSETTINGS_BACKEND=dconf \
  NO_AT_BRIDGE=1 KESTOVA_NOTIFY_LOG="$dir/notify.log"
# The toolkit's own allocations live as long as the process.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
set +e
dbus-run-session -- "$0" --in-session "$@"
exit $?
