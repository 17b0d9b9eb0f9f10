# Shell helpers for the install tests: run a service-host on a free loopback port, ask it one
# request, stop it. Source this file; it uses and sets the variables named below. A write to a
# connection the peer closed fails instead of ending the test with SIGPIPE.
trap '' PIPE

# start_host HOST LOG ERR MODULE: starts HOST --log-file LOG MODULE EndPoint1 PORT on a port
# that is free, trying another when it is taken; sets $port and $host_pid. Fails with ERR's
# text when no host starts.
start_host() {
  local host="$1" log="$2" errors="$3" module="$4" attempt
  for attempt in 1 2 3 4 5; do
    port=$(( 10000 + RANDOM % 22768 ))  # below the ephemeral ports of client sockets
    "$host" --log-file "$log" "$module" EndPoint1 "$port" 2>"$errors" &
    host_pid=$!
    # The host logs "started" once the module serves: the port is its own then, not some other
    # process's that happened to hold it.
    for _ in $(seq 1 200); do
      grep -q " info started$" "$log" 2>/dev/null && return 0
      kill -0 "$host_pid" 2>/dev/null || break
      sleep 0.05
    done
    kill "$host_pid" 2>/dev/null || true  # it may have ended already (port taken)
    wait "$host_pid" 2>/dev/null || true
    host_pid=""
  done
  echo "$host did not start"; cat "$errors"; return 1
}

# ask TARGET: sends "GET TARGET" to 127.0.0.1:$port and prints what comes back.
ask() {
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n' "$1" >&3
  timeout 5 cat <&3 || true
  exec 3<&-
}

# stop_host: SIGTERM to $host_pid; fails unless it exits 0.
stop_host() {
  local status=0
  kill -TERM "$host_pid"
  wait "$host_pid" || status=$?
  host_pid=""
  [ "$status" -eq 0 ] || { echo "host exit status $status"; return 1; }
}
