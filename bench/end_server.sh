# Sourced by the benchmark scripts. end_server PID: ends a server the script started (SIGTERM)
# and waits for it. A SIGTERM that reaches nginx between its last look at its flags and its
# epoll_wait is acted on only at its next event, which an idle server may never get (seen under
# valgrind, whose deferred delivery widens that window; the script then waited for ever). So the
# signal is sent again every second until the process has ended, and after a minute it is killed.
end_server() {
  local pid="$1" _
  for _ in $(seq 1 60); do
    kill -TERM "$pid" 2>/dev/null || break
    for _ in $(seq 1 10); do
      server_ended "$pid" && break 2
      sleep 0.1
    done
  done
  server_ended "$pid" || kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true
}

# Whether PID has ended: gone, or a child that exited and is not yet waited for.
server_ended() {
  [ -e "/proc/$1/stat" ] || return 0
  [ "$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)" = Z ]
}
