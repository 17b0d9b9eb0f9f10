#!/usr/bin/env bash
# An administrator's session on a freshly booted Debian 12 with the hello-service packages at
# hand: install, serve, reload and restart under load, rotate the log under load, upgrade under
# load, stop and kill -9 under load, run two instances, the hardened units, the mistakes (a bad
# setting in a drop-in and in the defaults file, a moved port, a bad port, a taken port), remove
# under load, purge, reinstall. Each step checks what an administrator would look at and prints
# what it measured; the first check that fails ends the run with its reason.
# Usage (inside the booted system, as root): administrator.sh VERSION UPGRADE-VERSION
set -Eeuo pipefail
trap 'echo "system-test: line $LINENO failed: $BASH_COMMAND" >&2' ERR
here="$(cd "$(dirname "$0")" && pwd)"
package="$here/hello-service_$1_amd64.deb"
newer="$here/hello-service_$2_amd64.deb"
upgrade_version="$2"
logs=/var/log/hello-service
scratch="$(mktemp -d)"

fail() { echo "system-test: FAILED: $*" >&2; exit 1; }
say() { echo "system-test: $*"; }

# ask PORT PATH: the whole answer to one GET, or nothing when the connection is refused.
ask() {
  timeout 5 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" &&
    printf "GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n" "$2" >&3 &&
    cat <&3' ask "$1" "$2" 2>/dev/null || true
}
refused() { ! timeout 2 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1"' refused "$1" 2>/dev/null; }
expect_answer() {
  [[ "$(ask "$1" "$2")" == *"Hello World!"* ]] || fail "no Hello World! on port $1 for $2"
}

# Whether a client that connects to PORT and sends a request is answered, refused or reset within
# 3 s: a socket nobody serves would take it in and never answer (a black hole).
not_a_black_hole() {
  timeout 3 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" &&
    printf "GET /hole HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n" >&3 &&
    cat <&3' hole "$1" \
    >/dev/null 2>&1
  [ $? != 124 ]
}

# under_load SECONDS COMMAND...: 16 keep-alive clients on port 30000 for SECONDS, COMMAND run a
# second in; prints the clients' line ("answered N failed N refused N over_1s N p99_ms X
# worst_ms X", the refused among the failed).
under_load() {
  local seconds="$1"
  shift
  "$here/load_client" 30000 16 "$seconds" >"$scratch/load" &
  local client=$!
  sleep 1
  "$@"
  wait "$client"
  cat "$scratch/load"
}
field() { awk -v name="$1" '{ for (i = 1; i < NF; i++) if ($i == name) print $(i + 1) }' <<< "$2"; }
expect_none_failed() {
  [ "$(field failed "$2")" = 0 ] || fail "$1: requests failed: $2"
  say "$1: $2"
}

# No request that was sent went unanswered: the failed ones were refused (they sent nothing).
expect_none_lost() {
  [ "$(field failed "$2")" = "$(field refused "$2")" ] || fail "$1: requests lost: $2"
  say "$1: $2"
}
status_of() { systemctl show -p StatusText --value "$1"; }
# The status once traffic has stopped: while there is some, it adds the requests a second and the
# connections open, updated each second (up to 3 s here).
settled_status_of() {
  local status
  for _ in $(seq 1 30); do
    status=$(status_of "$1")
    [[ "$status" == *" requests/s, "* ]] || break
    sleep 0.1
  done
  echo "$status"
}
served_on_socket_unit='serving on hello-service.socket, module arguments "EndPoint1" "30000"'

apt_get() { apt-get -y -q "$@" >"$scratch/apt" 2>&1 || { cat "$scratch/apt"; fail "apt-get $*"; }; }
expect_enabled_and_running() {
  for unit in "$@"; do
    [ "$(systemctl is-enabled "$unit")" = enabled ] || fail "$unit is not enabled"
    systemctl is-active --quiet "$unit" || fail "$unit is not running"
  done
}
request_lines() { cat "$logs"/service.log* 2>/dev/null | zcat -f | grep -c "Serviced a " || true; }

started=$SECONDS

# Install: enabled and started as Debian's preset says, the socket unit with the service.
apt_get install "$package"
expect_enabled_and_running hello-service.socket hello-service.service hello-service-logrotate.timer
expect_answer 30000 /installed
say "install: hello-service.socket, hello-service.service and hello-service-logrotate.timer" \
    "enabled and running; GET answered"

# The logs: the service user's folder, readable by adm and by nobody else.
[ "$(stat -c '%U:%G %a' "$logs")" = "_hello-service:adm 2750" ] ||
  fail "log folder: $(stat -c '%U:%G %a' "$logs")"
[ "$(stat -c '%U:%G %a' "$logs/service.log")" = "_hello-service:adm 640" ] ||
  fail "log file: $(stat -c '%U:%G %a' "$logs/service.log")"
useradd --no-create-home --groups adm --shell /usr/sbin/nologin log-reader
setpriv --reuid=log-reader --regid=log-reader --init-groups grep -q "GET request for /installed" \
  "$logs/service.log" || fail "a member of adm cannot read the log"
if setpriv --reuid=nobody --regid=nogroup --clear-groups cat "$logs/service.log" >/dev/null 2>&1
then fail "a user outside adm can read the log"; fi
userdel log-reader
say "logs: $logs _hello-service:adm 2750, service.log 0640; adm reads it, others cannot"

# Reload and restart under load, with the socket unit: nobody refused.
reload_and_restart() {
  systemctl reload hello-service; sleep 1
  systemctl reload hello-service; sleep 1
  systemctl restart hello-service; sleep 1
  systemctl restart hello-service
}
expect_none_failed "2 reloads and 2 restarts under load" "$(under_load 6 reload_and_restart)"

# Log rotation under load: every answered request in exactly one of the files.
before=$(request_lines)
rotate() { logrotate -f /etc/logrotate.d/hello-service; }
rotation=$(under_load 4 rotate)
sleep 0.5
after=$(request_lines)
[ $((after - before)) = "$(field answered "$rotation")" ] ||
  fail "log rotation: $((after - before)) lines for $(field answered "$rotation") answers"
[ -s "$logs/service.log.1" ] || fail "nothing was rotated"
[ "$(stat -c '%U:%G %a' "$logs/service.log")" = "_hello-service:adm 640" ] ||
  fail "the new log file: $(stat -c '%U:%G %a' "$logs/service.log")"
expect_none_failed "logrotate -f under load ($((after - before)) lines logged, none lost)" \
  "$rotation"
rotated_lines=$(grep -c "Serviced a " "$logs/service.log.1")
say "log volume: $(( $(stat -c %s "$logs/service.log.1") / rotated_lines )) bytes a request line" \
    "($rotated_lines lines in service.log.1)"

# The size bound: a log file of 1 GB or more is rotated at the timer's next run, whatever its age
# (a sparse file here, which takes no room).
logrotate -d /etc/logrotate.d/hello-service 2>&1 | grep -q "log files >= 1073741824 are rotated earlier" ||
  fail "logrotate -d shows no size bound"
big="$logs/39999.log"
install -o _hello-service -g adm -m 0640 /dev/null "$big"
truncate -s 1100M "$big"
systemctl start hello-service-logrotate.service
[ -e "$big.1" ] && [ "$(stat -c %s "$big")" = 0 ] || fail "a log of 1100 MB was not rotated by size"
rm -f "$big" "$big".*
say "size bound: a log of 1100 MB rotated by hello-service-logrotate.service (maxsize 1G)"

# Upgrade under load: the new version runs, nobody refused.
upgrade() { apt_get install "$newer"; }
upgrading=$(under_load 7 upgrade)
service-host --version | grep -qF "$upgrade_version" || fail "service-host --version: old version"
main_pid=$(systemctl show -p MainPID --value hello-service)
[ "$(readlink "/proc/$main_pid/exe")" = /usr/bin/service-host ] ||
  fail "the service runs $(readlink "/proc/$main_pid/exe")"
grep -qF "service-host $upgrade_version" "$logs/service.log" ||
  fail "the log's start line does not name the new version"
expect_enabled_and_running hello-service.socket hello-service.service
expect_none_failed "upgrade to $upgrade_version under load" "$upgrading"

# Without the socket unit the service binds its port itself: a reload still refuses nobody, a
# restart refuses the clients that connect while no process listens (counted, not checked).
# The status and a warning in the log say so.
[ "$(settled_status_of hello-service)" = "$served_on_socket_unit" ] ||
  fail "with the socket unit, the status is: $(settled_status_of hello-service)"
systemctl disable --quiet --now hello-service.socket
systemctl restart hello-service
own_socket='serving on a socket of its own (no socket unit: a restart refuses clients), module arguments "EndPoint1" "30000"'
[ "$(settled_status_of hello-service)" = "$own_socket" ] ||
  fail "without the socket unit, the status is: $(settled_status_of hello-service)"
sleep 0.2
grep -q " warning no listening socket handed over by systemd: " "$logs/service.log" ||
  fail "no warning in the log for a start without the socket unit"
say "without the socket unit: status \"$own_socket\", and a warning in the log"
reload_twice() { systemctl reload hello-service; sleep 1; systemctl reload hello-service; }
expect_none_failed "without the socket unit, 2 reloads under load" "$(under_load 4 reload_twice)"
restart_twice() { systemctl restart hello-service; sleep 1; systemctl restart hello-service; }
say "without the socket unit, 2 restarts under load: $(under_load 4 restart_twice)"
systemctl stop hello-service
systemctl enable --quiet --now hello-service.socket
systemctl start hello-service
expect_enabled_and_running hello-service.socket hello-service.service

# A stop of both units under load, the socket unit first (as the README says, and as the package
# does on removal): the clients the kernel had queued are answered, later ones refused; none is
# reset with its request unanswered.
stop_both() { systemctl stop hello-service.socket && systemctl stop hello-service; }
stopping=$(under_load 3 stop_both)
[ "$(field refused "$stopping")" -gt 0 ] || fail "the port stayed open after the stop: $stopping"
expect_none_lost "systemctl stop hello-service.socket, then hello-service, under load" "$stopping"
# Starting the service starts its (enabled) socket unit too.
systemctl start hello-service
expect_enabled_and_running hello-service.socket hello-service.service

# kill -9 under load: back within half a second; the clients of the killed process lose the
# request each had sent, nobody is refused (the socket unit holds the port).
crash() { systemctl kill --kill-whom=main --signal=KILL hello-service; }
crashed=$(under_load 3 crash)
[ "$(systemctl show -p NRestarts --value hello-service)" = 1 ] || fail "kill -9: not restarted once"
# From the crash to ready again, as systemd saw it.
down_ms=$(( ($(systemctl show -p ActiveEnterTimestampMonotonic --value hello-service) -
             $(systemctl show -p ActiveExitTimestampMonotonic --value hello-service)) / 1000 ))
[ "$down_ms" -lt 1000 ] || fail "kill -9: the service was down ${down_ms} ms"
worst=$(field worst_ms "$crashed")
[ "${worst%.*}" -lt 1000 ] || fail "kill -9: a request waited ${worst} ms: $crashed"
[ "$(field refused "$crashed")" = 0 ] || fail "kill -9: clients refused: $crashed"
[ "$(field failed "$crashed")" -le 16 ] || fail "kill -9: more than one request a client lost: $crashed"
expect_enabled_and_running hello-service.socket hello-service.service
say "kill -9 under load: ready again ${down_ms} ms after the crash; $crashed"

# Two instances, each on its port and with its log file; the second runs a module from another
# path, named in a drop-in, as an administrator runs a module of their own.
module=$(find /usr/lib -name libhello_service.so | head -1)
mkdir -p /usr/local/lib/own-module /etc/systemd/system/hello-service@30002.service.d
cp "$module" /usr/local/lib/own-module/libown.so
printf '[Service]\nEnvironment=HELLO_SERVICE_MODULE=/usr/local/lib/own-module/libown.so\n' \
  > /etc/systemd/system/hello-service@30002.service.d/module.conf
systemctl daemon-reload
systemctl enable --quiet --now hello-service@30001 hello-service@30002
expect_answer 30001 /first
expect_answer 30002 /second
sleep 0.2
grep -q "GET request for /first" "$logs/30001.log" || fail "30001.log lacks its request"
grep -q "GET request for /second" "$logs/30002.log" || fail "30002.log lacks its request"
grep -q "starting module /usr/local/lib/own-module/libown.so " "$logs/30002.log" ||
  fail "hello-service@30002 does not run the module its drop-in names"
say "instances: hello-service@30001 and @30002 answer, each logs to its own file;" \
    "@30002 runs the module named in its drop-in"

# The hardened units (they served, reloaded, restarted and reopened their log above): systemd's
# own rating of their exposure.
exposures=""
for unit in hello-service.service hello-service@30001.service; do
  exposure=$(systemd-analyze security --no-pager "$unit" |
               sed -n 's/^.*Overall exposure level for .*: \([0-9.]*\) .*$/\1/p')
  [ -n "$exposure" ] || fail "systemd-analyze security gave no rating for $unit"
  awk -v rating="$exposure" 'BEGIN { exit !(rating <= 2.0) }' ||
    fail "$unit: systemd-analyze security rates its exposure $exposure, above 2.0"
  exposures="$exposures $unit $exposure"
done
say "hardening: systemd-analyze security:$exposures"

# A bad setting in a drop-in, with the socket unit: each client that connects starts the failing
# service again until systemd's start limit takes the socket unit down, so that clients are reset
# or refused, never left waiting. Reverting the drop-in and restarting the service (the recovery
# the README gives) brings the socket unit back with it.
mkdir -p /etc/systemd/system/hello-service.service.d
printf '[Service]\nEnvironment=HELLO_THREADS=many\n' > /etc/systemd/system/hello-service.service.d/bad.conf
systemctl daemon-reload
if systemctl restart hello-service 2>/dev/null; then fail "started with HELLO_THREADS=many in a drop-in"; fi
not_a_black_hole 30000 || fail "a bad setting: a client waited 3 s unanswered"
sleep 0.5
socket_result=$(systemctl show -p Result --value hello-service.socket)
refused 30000 || fail "a bad setting: port 30000 still takes clients in"
systemctl revert --quiet hello-service >/dev/null 2>&1
systemctl restart hello-service
expect_enabled_and_running hello-service.socket hello-service.service
[ "$(settled_status_of hello-service)" = "$served_on_socket_unit" ] ||
  fail "after the revert, the status is: $(settled_status_of hello-service)"
expect_answer 30000 /reverted
say "bad setting in a drop-in: clients reset or refused, the socket unit failed ($socket_result);" \
    "systemctl revert and restart hello-service: both units back, served on the socket unit"

# Moving the port: a drop-in's HELLO_SERVICE_ARGS wins over the unit's defaults (the defaults file
# sets nothing). With the socket unit left on 30000 the start fails naming the socket, at error
# level, not retried, and 30000 is no black hole; with the socket unit moved too, the new port
# is served on it.
mkdir -p /etc/systemd/system/hello-service.service.d
printf '[Service]\nEnvironment="HELLO_SERVICE_ARGS=EndPoint1 30080"\n' \
  > /etc/systemd/system/hello-service.service.d/port.conf
systemctl daemon-reload
if systemctl restart hello-service 2>/dev/null; then fail "started beside a socket unit on another port"; fi
reason=$(journalctl -u hello-service -p err -o cat --no-pager | grep "is not served" | tail -1)
[[ "$reason" == *"handed over (hello-service.socket) on [::]:30000 is not served, and clients there would wait unanswered: the module listens on port 30080 (from EndPoint1)"* ]] ||
  fail "no error for the socket unit left on 30000: $reason"
not_a_black_hole 30000 || fail "moved port: a client of 30000 waited 3 s unanswered"
[ "$(systemctl show -p NRestarts --value hello-service)" = 0 ] || fail "moved port: retried"
mkdir -p /etc/systemd/system/hello-service.socket.d
printf '[Socket]\nListenStream=\nListenStream=30080\n' > /etc/systemd/system/hello-service.socket.d/port.conf
systemctl daemon-reload
systemctl stop hello-service.socket hello-service
systemctl start hello-service
expect_answer 30080 /moved
[ "$(settled_status_of hello-service)" = 'serving on hello-service.socket, module arguments "EndPoint1" "30080"' ] ||
  fail "on the moved port, the status is: $(settled_status_of hello-service)"
refused 30000 || fail "port 30000 still open after the move"
systemctl revert --quiet hello-service hello-service.socket >/dev/null 2>&1
systemctl stop hello-service.socket hello-service
systemctl start hello-service
expect_answer 30000 /back
say "moved port: with the socket unit on 30000, journal (err): $reason;" \
    "with both moved, 30080 served on the socket unit"

# The defaults file keeps working for those who edit it: a line set there wins over a drop-in.
cp /etc/default/hello-service "$scratch/defaults"
mkdir -p /etc/systemd/system/hello-service.service.d
printf '[Service]\nEnvironment="HELLO_SERVICE_ARGS=EndPoint1 30080"\n' \
  > /etc/systemd/system/hello-service.service.d/port.conf
sed -i 's/^#HELLO_SERVICE_ARGS=/HELLO_SERVICE_ARGS=/' /etc/default/hello-service
systemctl daemon-reload
systemctl restart hello-service
[ "$(status_of hello-service)" = "$served_on_socket_unit" ] ||
  fail "with HELLO_SERVICE_ARGS set in the defaults file, the status is: $(status_of hello-service)"
cp "$scratch/defaults" /etc/default/hello-service
systemctl revert --quiet hello-service >/dev/null 2>&1
say "defaults file: a line set there wins over a drop-in's"

# A bad setting: a clear reason at error level, and no retry of what no retry mends.
echo HELLO_THREADS=many >> /etc/default/hello-service
if systemctl restart hello-service 2>/dev/null; then fail "started with HELLO_THREADS=many"; fi
sleep 3
reason=$(journalctl -u hello-service -p err -o cat --no-pager | grep "HELLO_THREADS=many" | tail -1)
[ -n "$reason" ] || fail "no error in the journal for the bad setting"
[ "$(systemctl show -p NRestarts --value hello-service)" = 0 ] || fail "a bad setting was retried"
cp "$scratch/defaults" /etc/default/hello-service
systemctl restart hello-service
expect_answer 30000 /mended
say "bad setting: not retried; journal (err): $reason"

# A port that can never be had (the instance hello-service@web): failed at once with its reason,
# not retried.
if systemctl start hello-service@web 2>/dev/null; then fail "hello-service@web started"; fi
sleep 0.5
[ "$(systemctl show -p ActiveState --value hello-service@web)" = failed ] ||
  fail "hello-service@web is $(systemctl show -p ActiveState --value hello-service@web), not failed"
[ "$(systemctl show -p NRestarts --value hello-service@web)" = 0 ] || fail "hello-service@web was retried"
reason=$(journalctl -u hello-service@web -p err -o cat --no-pager | grep "^service-host: " | tail -1)
[[ "$reason" == *'the port after EndPoint1, "web", is not a whole number from 1 to 65535'* ]] ||
  fail "no reason for hello-service@web: $reason"
systemctl reset-failed hello-service@web
say "bad port: hello-service@web failed, not retried; journal (err): $reason"

# A taken port (hello-service.socket holds 30000): the reason, and a retry every 2 s at most.
if systemctl start hello-service@30000 2>/dev/null; then fail "started on a taken port"; fi
sleep 5
reason=$(journalctl -u hello-service@30000 -p err -o cat --no-pager | grep "^service-host: " |
           tail -1)
[[ "$reason" == *"Address already in use"* ]] || fail "no reason for the taken port: $reason"
retries=$(systemctl show -p NRestarts --value hello-service@30000)
[ "$retries" -le 3 ] || fail "a taken port was retried $retries times in 5 s"
[ "$(systemctl show -p Result --value hello-service@30000)" != start-limit-hit ] ||
  fail "the taken port hit the start limit"
systemctl stop hello-service@30000
say "taken port: $retries retries in 5 s; journal (err): $reason"

# Remove under load: nothing left running, no port open, no request lost.
remove() { apt_get remove hello-service; }
expect_none_lost "apt-get remove under load" "$(under_load 3 remove)"
if pgrep -x service-host >/dev/null; then fail "service-host still runs after remove"; fi
for port in 30000 30001 30002; do refused "$port" || fail "port $port still open after remove"; done
say "remove: no service-host running; ports 30000, 30001, 30002 refused"

# Purge: no unit, link, state, log, configuration or user left (the drop-in and the module
# copy are the administrator's, removed first).
rm -rf /etc/systemd/system/hello-service@30002.service.d /usr/local/lib/own-module
apt_get purge hello-service
left=$(find / -xdev -name '*hello-service*' -not -path "$here/*" -not -path '/proc/*' 2>/dev/null)
[ -z "$left" ] || fail "left after purge: $left"
if getent passwd _hello-service >/dev/null || getent group _hello-service >/dev/null; then
  fail "the _hello-service user or group is left after purge"
fi
say "purge: nothing named hello-service left, no _hello-service user or group"

# Reinstall: a fresh install, as the first.
apt_get install "$newer"
expect_enabled_and_running hello-service.socket hello-service.service hello-service-logrotate.timer
expect_answer 30000 /again
[ "$(grep -c " info starting " "$logs/service.log")" = 1 ] || fail "the log is not a fresh one"
say "reinstall: enabled and running, a fresh log"

say "administrator's session passed in $((SECONDS - started)) s"
rm -rf "$scratch"
