#!/usr/bin/env bash
# The front door under load: starts Kestova-Server in a temporary data folder
# on a free loopback port, with its soft open-file limit at the hard limit,
# and runs bench/front_door_load against it (10,000 idle HTTP/1.1
# connections, 1,000 Events streams, the p50/p99 of a unary call and of
# GET /healthz under them). Bounded in time (about two minutes at most),
# loopback only; the exit status is the client's.
#
#   bench/front_door_load.sh [path/to/Kestova-Server] [path/to/front_door_load] [client options]
#   FRONT_DOOR_LOAD_CLEAR=1 bench/front_door_load.sh     # the port in clear text, not TLS
#   ninja -C build bench_front_door_load
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
server=${1:-"$root/build/server/Kestova-Server"}
client=${2:-"$root/build/bench/front_door_load"}
shift $(( $# < 2 ? $# : 2 ))
[[ -x "$client" ]] || { echo "front_door_load: $client was not built" >&2; exit 1; }

# Both processes need about 12,000 descriptors; the server runs with this
# shell's limit (the service unit gives it LimitNOFILE=65536).
hard=$(ulimit -Hn)
echo "open-file limit: hard $hard, soft $(ulimit -Sn) raised to the hard limit (kernel fs.nr_open $(cat /proc/sys/fs/nr_open))"
ulimit -Sn "$hard"
(( hard == 0 || hard >= 12500 )) || [[ "$hard" == unlimited ]] ||
  echo "front_door_load: a hard limit of $hard descriptors is short of the 12,000 the run needs" >&2

clear=()
[[ "${FRONT_DOOR_LOAD_CLEAR:-}" != 1 ]] || clear=(--plain)
source "$root/bench/kestova_server.sh"
kestova_server_start "$server" front_door_load "${clear:+clear}"
echo "Kestova-Server pid $pid on 127.0.0.1:$port ($([[ $scheme == https ]] && echo TLS || echo clear text))"
status=0
timeout 150 "$client" --port "$port" --server-pid "$pid" "${clear[@]}" "$@" || status=$?
if (( status == 124 )); then
  echo "front_door_load: the client did not finish within 150 s" >&2
elif (( status > 128 )); then
  echo "front_door_load: the client ended on signal $(( status - 128 ))" >&2
fi
if ! kill -0 "$pid" 2>/dev/null; then
  echo "front_door_load: the server is no longer running; the end of its output:" >&2
  tail -n 20 "$work/run.out" >&2 || true
  pid=
fi
exit "$status"
