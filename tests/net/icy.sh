#!/usr/bin/env bash
# Drives the icecast2 server of a servers.env (see start_servers.sh):
#   icy.sh ENV push MOUNT BYTES_PER_SECOND   push the frame stream (net_servers.h)
#                                           to MOUNT with HTTP PUT, without end,
#                                           and wait until the mount is live
#   icy.sh ENV title MOUNT TEXT             set MOUNT's stream title
#   icy.sh ENV stop MOUNT                   stop the source of MOUNT
# Sources left running are stopped by stop_servers.sh with the rest.
set -euo pipefail

env=$1
command=$2
mount=$3
# shellcheck disable=SC1090
. "$env"
base="http://127.0.0.1:$ICECAST_PORT"
key=$(printf '%s' "$mount" | tr -c 'A-Za-z0-9._-' '_')

# Credentials go to curl in a config file, not on its command line, where
# every local user could read them.
credentials() {  # credentials USER PASSWORD -> config file path
  local file
  file=$(mktemp "$NET_DIR/curl.XXXXXX")
  chmod 600 "$file"
  printf 'user = "%s:%s"\n' "$1" "$2" > "$file"
  echo "$file"
}

live() { curl -sS --max-time 2 -K "$admin" "$base/admin/listmounts" 2>/dev/null | grep -qF "mount=\"$mount\""; }

case "$command" in
  push)
    rate=$4
    admin=$(credentials "$ICECAST_ADMIN_USER" "$ICECAST_ADMIN_PASS")
    source=$(credentials "$ICECAST_SOURCE_USER" "$ICECAST_SOURCE_PASS")
    fifo="$NET_DIR/source$key.fifo"
    rm -f "$fifo"
    mkfifo "$fifo"
    # No length and no chunked coding: icecast takes the request body as
    # the stream, the way a source client sends it.
    curl -sS -T - -H "Transfer-Encoding:" -H "Expect:" -H "Content-Type: audio/mpeg" \
      -H "ice-name: $ICECAST_NAME" -H "ice-genre: $ICECAST_GENRE" -H "ice-public: 0" \
      --limit-rate "$rate" -K "$source" "$base$mount" < "$fifo" > "$NET_DIR/source$key.out" 2>&1 &
    curl_pid=$!
    "$NET_HELPER" frames "$fifo" 0 > /dev/null 2>&1 < /dev/null &
    helper_pid=$!
    {
      flock 9
      echo "source $curl_pid $(readlink -f "$(command -v curl)")" >> "$NET_DIR/pids"
      echo "source $helper_pid $NET_HELPER" >> "$NET_DIR/pids"
    } 9>> "$NET_DIR/pids.lock"
    echo "$curl_pid $helper_pid" > "$NET_DIR/source$key.pids"
    for _ in $(seq 100); do
      if live; then rm -f "$admin" "$source"; exit 0; fi
      kill -0 "$curl_pid" 2>/dev/null || break
      sleep 0.1
    done
    rm -f "$admin" "$source"
    echo "icy.sh: the source of $mount did not come up" >&2
    cat "$NET_DIR/source$key.out" >&2 || true
    exit 1
    ;;
  title)
    admin=$(credentials "$ICECAST_ADMIN_USER" "$ICECAST_ADMIN_PASS")
    answer=$(curl -sS --max-time 5 -G -K "$admin" --data-urlencode "mount=$mount" --data-urlencode "mode=updinfo" \
      --data-urlencode "song=$4" "$base/admin/metadata" || true)
    rm -f "$admin"
    printf '%s' "$answer" | grep -q "Metadata update successful" && exit 0
    echo "icy.sh: title update of $mount failed: $answer" >&2
    exit 1
    ;;
  stop)
    [ -f "$NET_DIR/source$key.pids" ] || exit 0
    read -r -a source_pids < "$NET_DIR/source$key.pids"
    for pid in "${source_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for _ in $(seq 50); do
      alive=0
      for pid in "${source_pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
      [ "$alive" = 0 ] && break
      sleep 0.1
    done
    rm -f "$NET_DIR/source$key.pids" "$NET_DIR/source$key.fifo"
    ;;
  *)
    echo "usage: icy.sh ENV push MOUNT RATE | title MOUNT TEXT | stop MOUNT" >&2
    exit 2
    ;;
esac
