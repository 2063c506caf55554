#!/usr/bin/env bash
# The front door under load: starts Kestova-Server in a temporary data folder
# on a free loopback port, with the open-file limit of its service unit
# (65,536) where the machine allows it, and runs bench/front_door_load
# against it (10,000 idle HTTP/1.1 connections, 1,000 Events streams, the
# p50/p99 of a unary call and of GET /healthz under them, and of GET /health
# while 40 login requests send no body). Bounded in time
# (under two minutes), loopback only; the exit status is the client's.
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

# Both processes need about 12,000 descriptors. The server gets what the
# service unit gives it (LimitNOFILE=65536, or FRONT_DOOR_LOAD_NOFILE) when
# the machine allows that, else its soft limit at the hard limit.
want=${FRONT_DOOR_LOAD_NOFILE:-65536}
echo "open-file limit of this shell: soft $(ulimit -Sn), hard $(ulimit -Hn); kernel fs.nr_open $(cat /proc/sys/fs/nr_open)"
if ! ulimit -n "$want" 2>/dev/null; then
  ulimit -Sn "$(ulimit -Hn)"
  echo "front_door_load: $want descriptors are not allowed here; soft limit raised to the hard limit" >&2
fi
echo "open-file limit for the run: soft $(ulimit -Sn), hard $(ulimit -Hn)"
hard=$(ulimit -Hn)
[[ "$hard" == unlimited ]] || (( hard >= 12500 )) ||
  echo "front_door_load: a hard limit of $hard descriptors is short of the 12,000 the run needs" >&2

# The run holds 10,000 idle connections and about a hundred gRPC ones, over
# the default connection cap of 10,000: the cap for the run is above both,
# and they stay under its overload mark (80 %), past which idle connections
# would close after 5 s.
max_connections=${FRONT_DOOR_LOAD_MAX_CONNECTIONS:-13000}
capacity="s/\"limits\":\\s*\\{/\"limits\": {\"capacity\": {\"maxConnections\": $max_connections}, /"
echo "connection cap for the run: $max_connections (\"limits\".\"capacity\".\"maxConnections\")"

clear=()
[[ "${FRONT_DOOR_LOAD_CLEAR:-}" != 1 ]] || clear=(--plain)
source "$root/bench/kestova_server.sh"
kestova_server_start "$server" front_door_load "${clear:+clear}" "$capacity"
echo "Kestova-Server pid $pid on 127.0.0.1:$port ($([[ $scheme == https ]] && echo TLS || echo clear text))"
status=0
timeout 110 "$client" --port "$port" --server-pid "$pid" "${clear[@]}" "$@" || status=$?
if (( status == 124 )); then
  echo "front_door_load: the client did not finish within 110 s" >&2
elif (( status > 128 )); then
  echo "front_door_load: the client ended on signal $(( status - 128 ))" >&2
fi
if ! kill -0 "$pid" 2>/dev/null; then
  echo "front_door_load: the server is no longer running; the end of its output:" >&2
  tail -n 20 "$work/run.out" >&2 || true
  pid=
fi
exit "$status"
