#!/usr/bin/env bash
# An administrator's session on a freshly booted Debian 12 with the hello-service packages at
# hand: install, serve, reload and restart under load, rotate the log under load, upgrade under
# load, run two instances, a bad setting and a taken port, remove, purge, reinstall. Each step
# checks what an administrator would look at and prints what it measured; the first check that
# fails ends the run with its reason.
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

# under_load SECONDS COMMAND...: 16 keep-alive clients on port 30000 for SECONDS, COMMAND run a
# second in; prints the clients' line ("answered N failed N over_1s N p99_ms X").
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
expect_enabled_and_running hello-service.socket hello-service.service
expect_answer 30000 /installed
say "install: hello-service.socket and hello-service.service enabled and running; GET answered"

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
systemctl disable --quiet --now hello-service.socket
systemctl restart hello-service
reload_twice() { systemctl reload hello-service; sleep 1; systemctl reload hello-service; }
expect_none_failed "without the socket unit, 2 reloads under load" "$(under_load 4 reload_twice)"
restart_twice() { systemctl restart hello-service; sleep 1; systemctl restart hello-service; }
say "without the socket unit, 2 restarts under load: $(under_load 4 restart_twice)"
systemctl stop hello-service
systemctl enable --quiet --now hello-service.socket
systemctl start hello-service
expect_enabled_and_running hello-service.socket hello-service.service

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

# A bad setting: a clear reason at error level, and no retry of what no retry mends.
cp /etc/default/hello-service "$scratch/defaults"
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

# Remove: nothing left running, no port open.
apt_get remove hello-service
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
expect_enabled_and_running hello-service.socket hello-service.service
expect_answer 30000 /again
[ "$(grep -c " info starting " "$logs/service.log")" = 1 ] || fail "the log is not a fresh one"
say "reinstall: enabled and running, a fresh log"

say "administrator's session passed in $((SECONDS - started)) s"
rm -rf "$scratch"
