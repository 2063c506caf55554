# Sourced by the benchmark scripts: runs the real Kestova-Server in a
# temporary data folder on a free loopback port, and stops it (and removes the
# folder) when the script exits.
#
#   source "$(dirname "$0")/kestova_server.sh"
#   kestova_server_start "$server" http_wrk    # sets $work, $port, $pid and $scheme
#   curl -k "$scheme://127.0.0.1:$port/healthz"
#
# The first start writes config.json and gives the server its certificate;
# the second listens on 127.0.0.1 only, on a free port, and speaks TLS
# ($scheme https), or clear text ($scheme http) when the third argument of
# kestova_server_start is "clear". A fourth argument is one more Perl
# substitution applied to config.json before the second start.
# The server runs with the descriptor limit of the calling shell.

work=$(mktemp -d)
pid=
kestova_server_cleanup() {
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap kestova_server_cleanup EXIT

export KSSERVICE_DATA_DIR="$work/data"
export KESTOVA_INITIAL_ADMIN_PASSWORD=${KESTOVA_INITIAL_ADMIN_PASSWORD:-bench-password-only}
app_log="$work/data/logs/application.log"

# Waits (at most 60 s) until the application log has the start line `n`
# times; `who` names the script in the message of a failure.
kestova_server_wait_started() {
  local n=$1 who=$2
  for _ in $(seq 600); do
    if [[ -f "$app_log" ]] && (( $(grep -c "All server components started successfully" "$app_log" || true) >= n )); then
      return 0
    fi
    sleep 0.1
  done
  echo "$who: the server did not start; see $work" >&2
  trap - EXIT
  exit 1
}

# kestova_server_start <path/to/Kestova-Server> <who> [clear] [config substitution]
kestova_server_start() {
  local server=$1 who=$2 certs='$&' edit=${4:-}
  scheme=https
  if [[ "${3:-}" == clear ]]; then
    certs='"grpcServerCerts": []'
    scheme=http
  fi
  for tool in curl perl; do
    command -v "$tool" >/dev/null || { echo "$who: $tool is missing (tools/install-deps)" >&2; exit 1; }
  done
  [[ -x "$server" ]] || { echo "$who: $server was not built" >&2; exit 1; }

  "$server" >"$work/first.out" 2>&1 &
  pid=$!
  kestova_server_wait_started 1 "$who"
  kill -TERM "$pid"
  wait "$pid" || true
  port=$(perl -MIO::Socket::INET -e \
    'my $s = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => 0, Listen => 1) or die; print $s->sockport')
  perl -0pi -e "s/\"grpcServerPort\":\\s*\\d+/\"grpcServerPort\": $port/; \
                s/\"grpcServerAddress\":\\s*\\[[^\\]]*\\]/\"grpcServerAddress\": [\"127.0.0.1\"]/s; \
                s/\"grpcServerCerts\":\\s*\\[[^\\]]*\\]/$certs/s; $edit" \
    "$work/data/config.json"

  "$server" >"$work/run.out" 2>&1 &
  pid=$!
  kestova_server_wait_started 2 "$who"
  for _ in $(seq 300); do
    curl -s -k -o /dev/null "$scheme://127.0.0.1:$port/healthz" && return 0
    sleep 0.1
  done
  echo "$who: the server does not answer on port $port; see $work" >&2
  trap - EXIT
  exit 1
}
