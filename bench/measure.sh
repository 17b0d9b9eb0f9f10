# Helpers of the benchmark scripts (bench/run, bench/versus-nginx), sourced: a server started
# pinned to $server_cores, loaded by wrk pinned to $client_cores ($client_core_count threads,
# $connections connections, $duration s, wrk_options added), its figures measured. Uses $work.
wrk_options=()
source bench/end_server.sh

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
              echo $(( 40000 + RANDOM % 20000 )); }
wait_for_port() {
  for _ in $(seq 1 200); do (echo > "/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done
  echo "bench/run: nothing serves port $1" >&2; return 1
}
# CPU time (clock ticks, user and system) used so far by a process and its children.
cpu_ticks() {
  local pids="$1 $(pgrep -P "$1" | tr '\n' ' ')" ticks=0 pid
  for pid in $pids; do
    ticks=$(( ticks + $(awk '{print $14 + $15}' "/proc/$pid/stat") ))
  done
  echo "$ticks"
}
# Sum of peak resident memory (KiB) and of threads over a process and its children.
process_figures() {
  local pids="$1 $(pgrep -P "$1" | tr '\n' ' ')" rss=0 tasks=0 pid
  for pid in $pids; do
    rss=$(( rss + $(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status") ))
    tasks=$(( tasks + $(awk '/^Threads:/ {print $2}' "/proc/$pid/status") ))
  done
  echo "$rss $tasks"
}
# wrk's figures as "requests/s p50_ms p99_ms errors".
run_wrk() {
  taskset -c "$client_cores" wrk -t "$client_core_count" -c "$connections" -d "${duration}s" \
    --latency "${wrk_options[@]}" "http://127.0.0.1:$1/" > "$work/wrk.txt"
  awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec:/ { rps = $2 }
    $1 == "50%" { p50 = ms($2) } $1 == "99%" { p99 = ms($2) }
    /Non-2xx/ { errors += $NF } /Socket errors/ { gsub(",", ""); errors += $4 + $6 + $8 + $10 }
    END { printf "%.0f %.3f %.3f %d\n", rps, p50, p99, errors + 0 }' "$work/wrk.txt"
}
# measure NAME COMMAND...: starts the server on $port, loads it, prints one table row.
measure() {
  local name="$1"; shift
  taskset -c "$server_cores" "$@" > "$work/server.out" 2>&1 &
  local pid=$!
  server_pids="$pid"
  wait_for_port "$port"
  taskset -c "$client_cores" wrk -t 1 -c "$connections" -d 1s "${wrk_options[@]}" \
    "http://127.0.0.1:$port/" >/dev/null  # warm-up
  local ticks_before ticks_after
  ticks_before=$(cpu_ticks "$pid")
  read -r rps p50 p99 errors < <(run_wrk "$port")
  ticks_after=$(cpu_ticks "$pid")
  read -r rss tasks < <(process_figures "$pid")
  end_server "$pid"
  server_pids=""
  # Server CPU time per request, in microseconds: steadier than throughput on a shared machine.
  local cpu_us
  cpu_us=$(awk -v t=$(( ticks_after - ticks_before )) -v hz="$(getconf CLK_TCK)" -v r="$rps" -v d="$duration" \
    'BEGIN { printf "%.1f", (r > 0 ? t / hz * 1e6 / (r * d) : 0) }')
  echo "$name|$rps|$p50|$p99|$cpu_us|$rss|$tasks|$errors"
}

