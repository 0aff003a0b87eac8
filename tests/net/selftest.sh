#!/usr/bin/env bash
# Checks that the network test servers of a servers.env serve what the
# tests rely on, with curl as the client: each file and its length, every
# redirect, the authentication, the chunked and the short body, the status
# codes, the ICY stream (headers, metadata interval, gapless frames, title
# changes) and both proxies (plain, with credentials, CONNECT to https).
# Usage: selftest.sh ENV
set -uo pipefail

env=${1:-${TAVI_NET_SERVERS:-}}
[ -f "$env" ] || { echo "selftest: no servers.env (got '$env')" >&2; exit 1; }
# shellcheck disable=SC1090
. "$env"
work=$(mktemp -d "$NET_DIR/selftest.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
# expect WHAT EXPECTED ACTUAL
expect() { if [ "$2" = "$3" ]; then pass "$1"; else fail "$1: expected '$2', got '$3'"; fi; }

plain=http://127.0.0.1:$NGINX_PORT
c() { curl -sS --max-time 20 "$@"; }
header() {  # header NAME FILE: the value of a response header (last response)
  # (icecast writes no space after the colon)
  tr -d '\r' < "$2" | awk -v n="$(printf '%s' "$1" | tr 'A-Z' 'a-z')" \
    '/^HTTP\//{v=""} { i=index($0, ":"); if (i && tolower(substr($0, 1, i-1))==n) { v=substr($0, i+1); sub(/^[ \t]+/, "", v) } } END{print v}'
}

# --- files of known length and content
c -D "$work/h" -o "$work/small" "$plain$SMALL_PATH"
expect "small file length" "$SMALL_SIZE" "$(header Content-Length "$work/h")"
expect "small file text" "$SMALL_TEXT" "$(cat "$work/small")"
"$NET_HELPER" pattern "$work/big.expected" "$BIG_SIZE"
c -D "$work/h" -o "$work/big" "$plain$BIG_PATH"
expect "big file length" "$BIG_SIZE" "$(header Content-Length "$work/h")"
cmp -s "$work/big" "$work/big.expected" && pass "big file is the pattern" || fail "big file differs from the pattern"
c -r 1000000-1000099 -o "$work/range" "$plain$BIG_PATH"
cmp -s "$work/range" <(tail -c +1000001 "$work/big.expected" | head -c 100) && pass "range of the big file" \
  || fail "range of the big file differs"
"$NET_HELPER" frames "$work/frames.expected" "$((FRAMES_SIZE / 417))"
c -o "$work/frames" "$plain$FRAMES_PATH"
cmp -s "$work/frames" "$work/frames.expected" && pass "frame file" || fail "frame file differs"

# --- redirects
for row in "$REDIRECT_ABS_PATH|302|/small.txt" "$REDIRECT_RELATIVE|302|next.mp3" \
           "$REDIRECT_CROSS_PORT|302|http://127.0.0.1:$NGINX_PORT2/small.txt" \
           "$REDIRECT_CHAIN|301|/redirect/chain2" "$REDIRECT_LOOP|302|$REDIRECT_LOOP"; do
  IFS='|' read -r path code location <<< "$row"
  status=$(c -o /dev/null -D "$work/h" -w '%{http_code}' "$plain$path")
  expect "redirect $path status" "$code" "$status"
  expect "redirect $path location" "$location" "$(header Location "$work/h")"
done
expect "relative redirect lands on the frame file" "$(md5sum < "$work/frames.expected")" \
  "$(c -L "$plain$REDIRECT_RELATIVE" | md5sum)"
expect "cross-port redirect lands on the small file" "$SMALL_TEXT" "$(c -L "$plain$REDIRECT_CROSS_PORT")"
expect "redirect chain: three hops" "3 $SMALL_TEXT" \
  "$(c -L -o "$work/chain" -w '%{num_redirects}' "$plain$REDIRECT_CHAIN") $(cat "$work/chain")"
c -L --max-redirs 10 -o /dev/null "$plain$REDIRECT_LOOP" 2>/dev/null
expect "redirect loop never ends (curl: too many redirects)" 47 $?
status=$(c -o /dev/null -D "$work/h" -w '%{http_code}' "$plain$REDIRECT_NO_LOCATION")
expect "redirect without location: status" 302 "$status"
expect "redirect without location: no Location" "" "$(header Location "$work/h")"

# --- status codes
for row in "$MISSING_PATH|404" "$STATUS_403_PATH|403" "$STATUS_500_PATH|500" "$STATUS_503_PATH|503"; do
  IFS='|' read -r path code <<< "$row"
  expect "status of $path" "$code" "$(c -o /dev/null -w '%{http_code}' "$plain$path")"
done

# --- basic authentication
expect "auth: none" 401 "$(c -o /dev/null -w '%{http_code}' "$plain$AUTH_PATH")"
expect "auth: wrong password" 401 "$(c -o /dev/null -w '%{http_code}' -u "$AUTH_USER:x$AUTH_PASS" "$plain$AUTH_PATH")"
c -D "$work/h" -o /dev/null "$plain$AUTH_PATH"
expect "auth: challenge" 'Basic realm="tavi test"' "$(header WWW-Authenticate "$work/h")"
printf 'user = "%s:%s"\n' "$AUTH_USER" "$AUTH_PASS" > "$work/auth.conf"
expect "auth: right password" secret "$(c -K "$work/auth.conf" "$plain$AUTH_PATH")"

# --- chunked body
c -D "$work/h" -o "$work/chunked" "$plain$CHUNKED_PATH"
expect "chunked: transfer coding" chunked "$(header Transfer-Encoding "$work/h")"
expect "chunked: no length" "" "$(header Content-Length "$work/h")"
cmp -s "$work/chunked" "$work/big.expected" && pass "chunked: body is the big file" || fail "chunked: body differs"
c --raw -o "$work/raw" "$plain$CHUNKED_PATH"
chunks=$(grep -c -a -E $'^[0-9a-f]+\r$' "$work/raw")
[ "$chunks" -gt 2 ] && pass "chunked: $chunks chunk-size lines" || fail "chunked: only $chunks chunk-size lines"
expect "chunked small file" "$SMALL_TEXT" "$(c "$plain$CHUNKED_SMALL_PATH")"

# --- body cut short
c -D "$work/h" -o "$work/short" "$plain$SHORT_PATH" 2>/dev/null
expect "short body: curl sees the transfer end early" 18 $?
expect "short body: announced length" "$SHORT_CLAIMED" "$(header Content-Length "$work/h")"
cmp -s "$work/short" <(head -c "$SHORT_SENT" "$work/big.expected") && pass "short body: the bytes sent" \
  || fail "short body: $(stat -c %s "$work/short") bytes, not the first $SHORT_SENT of the pattern"

# --- ICY
icy=http://127.0.0.1:$ICECAST_PORT
# A live stream has no end: a capture is a count of bytes, which a loaded
# machine only makes slower to come, where a capture of so many seconds may
# hold nothing. curl ends at the pipe's close (or at c's time limit).
capture() {  # capture BYTES FILE CURL-ARGS...: the first BYTES of the body
  local bytes=$1 file=$2
  shift 2
  c "$@" 2>/dev/null | head -c "$bytes" > "$file"
}
# Titles of the metadata blocks in a capture still being written.
titles_in() { "$NET_HELPER" check-icy "$1" "$ICECAST_METAINT" 2>/dev/null | grep '^title: .' | cut -c 8-; }
# The 64 KiB burst on connect may be from before the title was set; the
# blocks after it carry the title.
capture 160000 "$work/icy" -H "Icy-MetaData: 1" -D "$work/h" "$icy$ICECAST_MOUNT"
expect "icy: metaint" "$ICECAST_METAINT" "$(header icy-metaint "$work/h")"
expect "icy: name" "$ICECAST_NAME" "$(header icy-name "$work/h")"
expect "icy: genre" "$ICECAST_GENRE" "$(header icy-genre "$work/h")"
expect "icy: content type" audio/mpeg "$(header Content-Type "$work/h")"
out=$("$NET_HELPER" check-icy "$work/icy" "$ICECAST_METAINT") && pass "icy: gapless frames ($(tail -n 1 <<< "$out"))" \
  || fail "icy: audio is not the frame stream"
# Blocks from before the title was set carry an empty one.
expect "icy: title" "title: $ICECAST_TITLE" "$(grep '^title: .' <<< "$out" | tail -n 1)"
capture 32000 "$work/noicy" -D "$work/h" "$icy$ICECAST_MOUNT"
expect "no icy: no metaint" "" "$(header icy-metaint "$work/h")"
"$NET_HELPER" check-icy "$work/noicy" 0 > /dev/null && pass "no icy: plain frames" || fail "no icy: audio is not the frame stream"

# A source of its own, whose title changes twice while a listener reads.
mount=/selftest.mp3
if bash "$ICY_TOOL" "$env" push "$mount" 64000; then
  bash "$ICY_TOOL" "$env" title "$mount" "one & two" || fail "icy: first title"
  c -H "Icy-MetaData: 1" -o "$work/titles" "$icy$mount" 2>/dev/null &
  listener=$!
  # Each title is changed once the listener has seen the one before, and
  # the listener ends once it has seen the last: however slowly it reads.
  seen() {  # seen TITLE: wait (at most 15 s) until the listener got TITLE
    for _ in $(seq 150); do
      titles_in "$work/titles" | grep -qxF "$1" && return 0
      kill -0 "$listener" 2>/dev/null || return 1
      sleep 0.1
    done
    return 1
  }
  seen "one & two" || fail "icy: listener never got the first title"
  bash "$ICY_TOOL" "$env" title "$mount" "second: it's" || fail "icy: second title"
  seen "second: it's" || fail "icy: listener never got the second title"
  bash "$ICY_TOOL" "$env" title "$mount" "third" || fail "icy: third title"
  seen "third" || fail "icy: listener never got the third title"
  kill "$listener" 2>/dev/null
  wait "$listener" 2>/dev/null
  bash "$ICY_TOOL" "$env" stop "$mount"
  out=$("$NET_HELPER" check-icy "$work/titles" "$ICECAST_METAINT") || fail "icy: own source is not the frame stream"
  expect "icy: titles in order" "one & two|second: it's|third" "$(grep '^title: .' <<< "$out" | cut -c 8- | paste -sd '|')"
  # The server drops the mount some time after its source went away.
  for _ in $(seq 100); do
    code=$(c --max-time 2 -o /dev/null -w '%{http_code}' "$icy$mount" 2>/dev/null)
    [ "$code" = 404 ] && break
    sleep 0.1
  done
  expect "icy: stopped source is gone" 404 "$code"
else
  fail "icy: own source did not start"
fi

# --- proxies
proxy=http://127.0.0.1:$PROXY_PORT
authproxy=http://127.0.0.1:$PROXY_AUTH_PORT
printf 'proxy-user = "%s:%s"\n' "$PROXY_USER" "$PROXY_PASS" > "$work/proxy.conf"
expect "proxy: forwards" "$SMALL_TEXT" "$(c -x "$proxy" "$plain$SMALL_PATH")"
expect "proxy: forwards the big file" "$(md5sum < "$work/big.expected")" "$(c -x "$proxy" "$plain$BIG_PATH" | md5sum)"
expect "auth proxy: no credentials" 407 "$(c -o /dev/null -w '%{http_code}' -x "$authproxy" "$plain$SMALL_PATH")"
# (tinyproxy answers wrong credentials with 401, missing ones with 407)
code=$(c -o /dev/null -w '%{http_code}' -x "$authproxy" -U "$PROXY_USER:x" "$plain$SMALL_PATH")
case "$code" in 401|407) pass "auth proxy: wrong credentials ($code)" ;; *) fail "auth proxy: wrong credentials gave $code" ;; esac
expect "auth proxy: credentials" "$SMALL_TEXT" "$(c -x "$authproxy" -K "$work/proxy.conf" "$plain$SMALL_PATH")"
expect "proxy: icy stream" "$ICECAST_METAINT" \
  "$(capture 1 /dev/null -x "$proxy" -H 'Icy-MetaData: 1' -D "$work/h" "$icy$ICECAST_MOUNT"; header icy-metaint "$work/h")"

# --- TLS, direct and through a CONNECT tunnel
tlsurl=https://localhost:$NGINX_TLS_PORT$SMALL_PATH
expect "tls: trusted" "$SMALL_TEXT" "$(c --cacert "$TLS_CA_FILE" "$tlsurl")"
expect "tls: by address" "$SMALL_TEXT" "$(c --cacert "$TLS_CA_FILE" "https://127.0.0.1:$NGINX_TLS_PORT$SMALL_PATH")"
c --cacert "$TLS_CA_FILE" -o /dev/null "https://localhost:$NGINX_TLS_WRONGNAME_PORT$SMALL_PATH" 2>/dev/null
expect "tls: wrong name is refused" 60 $?
c --cacert "$TLS_CA_FILE" -o /dev/null "https://localhost:$NGINX_TLS_SELFSIGNED_PORT$SMALL_PATH" 2>/dev/null
expect "tls: self-signed is refused" 60 $?
expect "tls: tunnel" "$SMALL_TEXT" "$(c --cacert "$TLS_CA_FILE" -p -x "$proxy" "$tlsurl")"
expect "tls: tunnel with credentials" "$SMALL_TEXT" "$(c --cacert "$TLS_CA_FILE" -p -x "$authproxy" -K "$work/proxy.conf" "$tlsurl")"
code=$(c -p -x "$proxy" -o /dev/null -w '%{http_connect}' "http://127.0.0.1:$SHORT_UPSTREAM_PORT/" 2>/dev/null)
expect "proxy: CONNECT to a port not listed is refused" 403 "$code"

if [ "$failures" -gt 0 ]; then
  echo "selftest: $failures check(s) failed"
  exit 1
fi
echo "selftest: all checks passed"
