#!/usr/bin/env bash
# Stops every process that start_servers.sh (and icy.sh) started for DIR,
# each by its recorded pid, and only while that pid still runs the program
# recorded with it. Fails when one of them outlives SIGKILL.
#
# Usage: stop_servers.sh DIR              stop now
#        stop_servers.sh DIR --after SEC  (the watchdog) stop once SEC seconds
#                                         have passed, unless stopped before
set -uo pipefail

dir=$1
pids=$dir/pids

if [ "${2:-}" = "--after" ]; then
  deadline=$((SECONDS + $3))
  while [ $SECONDS -lt "$deadline" ]; do
    [ -f "$pids" ] || exit 0
    sleep 1
  done
  echo "lifetime over: stopping the test servers"
fi
[ -f "$pids" ] || exit 0

names=()
list=()
dirs=()
while read -r name pid exe; do
  [ -n "${pid:-}" ] || continue
  if [ "$name" = dir ]; then dirs+=("$pid"); continue; fi
  [ "$pid" = "$$" ] && continue
  names+=("$name")
  list+=("$pid:$exe")
done < "$pids"

# Running PID still is the recorded program (not a reused pid).
ours() {
  local pid=${1%%:*} exe=${1#*:}
  [ "$(readlink -f "/proc/$pid/exe" 2>/dev/null)" = "$exe" ]
}

for entry in "${list[@]}"; do
  ours "$entry" && kill -TERM "${entry%%:*}" 2>/dev/null
done
for _ in $(seq 100); do
  left=0
  for entry in "${list[@]}"; do ours "$entry" && left=1; done
  [ "$left" = 0 ] && break
  sleep 0.1
done
status=0
for i in "${!list[@]}"; do
  entry=${list[$i]}
  if ours "$entry"; then
    echo "stop_servers: ${names[$i]} (pid ${entry%%:*}) ignored SIGTERM; killing it" >&2
    kill -KILL "${entry%%:*}" 2>/dev/null
    sleep 0.2
    if ours "$entry"; then
      echo "stop_servers: ${names[$i]} (pid ${entry%%:*}) is still running" >&2
      status=1
    fi
  fi
done
for d in "${dirs[@]}"; do
  case "$d" in /tmp/tavi-net.*) rm -rf "$d" ;; esac
done
rm -f "$pids" "$dir"/curl.* "$dir"/source*.fifo
exit $status
