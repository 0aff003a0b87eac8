#!/usr/bin/env bash
# Starts the network test servers on 127.0.0.1, each on free ports, waits
# until each answers, and writes DIR/servers.env (KEY='value' lines) for the
# tests. stop_servers.sh DIR stops every process this started, by its pid.
#
# Usage: start_servers.sh DIR HELPER [LIFETIME_SECONDS]
#   DIR     scratch directory (emptied first; no spaces or quotes in it)
#   HELPER  the net_helper program built with the tests
#   LIFETIME_SECONDS (default 1800): a watchdog stops everything after this
#           long, so that a run that never reaches its cleanup leaves no
#           servers behind.
#
# Servers:
#   nginx       NGINX_PORT and NGINX_PORT2 (the same site; the second port is
#               the target of a cross-port redirect), NGINX_TLS_PORT (https,
#               certificate for localhost and 127.0.0.1 from TLS_CA_FILE),
#               NGINX_TLS_WRONGNAME_PORT (same CA, certificate for another
#               name), NGINX_TLS_SELFSIGNED_PORT (a certificate no CA vouches for)
#               RANGED_PATH (64 MiB of the pattern), NORANGES_PATH (the same
#               file where nginx answers no range request);
#               NGINX_V6_PORT (plain), NGINX_V6_TLS_PORT (https, the
#               certificate lists ::1) and NGINX_V6_TLS_WRONGNAME_PORT (a
#               certificate for another name only) on [::1] only, when the
#               machine has IPv6 loopback (empty otherwise)
#   icecast2    ICECAST_PORT, mount ICECAST_MOUNT always pushed (ICY, metaint 16000)
#   tinyproxy   PROXY_PORT (open to 127.0.0.1) and PROXY_AUTH_PORT (BasicAuth
#               PROXY_USER/PROXY_PASS); both CONNECT only to the ports above
# Every password is made up at run time.
set -euo pipefail

dir=$1
helper=$2
lifetime=${3:-1800}
here=$(cd "$(dirname "$0")" && pwd)

case "$dir" in
  *[[:space:]\'\"]*) echo "start_servers: the scratch directory must not contain spaces or quotes: $dir" >&2; exit 1 ;;
esac
for tool in nginx icecast2 tinyproxy curl openssl; do
  command -v "$tool" >/dev/null || { echo "start_servers: $tool is not installed (tools/run_tests.sh installs it)" >&2; exit 1; }
done

# Whatever a previous run left.
[ -f "$dir/pids" ] && bash "$here/stop_servers.sh" "$dir" || true
rm -rf "$dir"
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
pids=$dir/pids
env=$dir/servers.env
: > "$pids"

# icecast2 refuses to run as root and tinyproxy drops its rights, both to
# nobody: what they write lives in a directory that nobody can reach, even
# when DIR's parents are closed to other users.
root=0
[ "$(id -u)" -eq 0 ] && root=1
run=$(mktemp -d /tmp/tavi-net.XXXXXX)
chmod 755 "$run"
echo "dir $run -" >> "$pids"
if [ "$root" = 1 ]; then chown nobody:nogroup "$run"; fi

failed() {
  echo "start_servers: $*" >&2
  for log in "$dir"/nginx/error.log "$run"/icecast-error.log "$run"/tinyproxy*.log "$dir"/*.out; do
    [ -s "$log" ] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }
  done
  bash "$here/stop_servers.sh" "$dir" >&2 || true
  exit 1
}

# record NAME PID PROGRAM: the stop script kills PID only while it still runs PROGRAM.
record() { echo "$1 $2 $(readlink -f "$3")" >> "$pids"; }

# owns PID PORT: PID holds a socket listening on 127.0.0.1:PORT (not merely
# some process: another run's server may have taken the port first).
owns() {
  local hex inodes fd link inode
  hex=$(printf '%04X' "$2")
  inodes=$(awk -v a="0100007F:$hex" '$2 == a && $4 == "0A" { print $10 }' /proc/net/tcp)
  [ -n "$inodes" ] || return 1
  for fd in /proc/"$1"/fd/*; do
    link=$(readlink "$fd" 2>/dev/null) || continue
    for inode in $inodes; do [ "$link" = "socket:[$inode]" ] && return 0; done
  done
  return 1
}

# up PID PORT...: waits until PID listens on every port and each accepts;
# false when PID died first or the ports are not its own after 10 s.
up() {
  local pid=$1; shift
  local port tries
  for port in "$@"; do
    tries=0
    until owns "$pid" "$port" && "$helper" wait "$port" 100; do
      kill -0 "$pid" 2>/dev/null || return 1
      tries=$((tries + 1))
      [ $tries -lt 100 ] || return 1
      sleep 0.1
    done
  done
}

# A port another process took between the probe and the bind makes a
# server fail to start: each server gets three tries with fresh ports.
fresh() { "$helper" ports "$1"; }

password() { openssl rand -hex 12; }

# children PID: the pids whose parent is PID (from /proc; procps may be absent).
children() {
  local stat line p fields
  for stat in /proc/[0-9]*/stat; do
    { read -r line < "$stat"; } 2>/dev/null || continue
    line=${line##*) }   # the fields after the command name, which may hold spaces
    read -r -a fields <<< "$line"
    if [ "${fields[1]:-}" = "$1" ]; then p=${stat#/proc/}; echo "${p%/stat}"; fi
  done
}

# ----------------------------------------------------------------------------
# Files served by nginx.
www=$dir/www
mkdir -p "$www/dir" "$www/private"
small_text='tavi network test file: small and of known length.'
printf '%s\n' "$small_text" > "$www/small.txt"
small_size=$(stat -c %s "$www/small.txt")
big_size=$((4 * 1024 * 1024 + 1234))   # a few MB, not a multiple of any block size
"$helper" pattern "$www/big.bin" "$big_size"
ranged_size=$((64 * 1024 * 1024))
"$helper" pattern "$www/ranged.bin" "$ranged_size"
# IPv6 loopback: ::1 on lo (/proc/net/if_inet6 lists it without colons).
ipv6=0
if grep -qi '^00000000000000000000000000000001 ' /proc/net/if_inet6 2>/dev/null; then ipv6=1; fi
next_frames=100
"$helper" frames "$www/dir/next.mp3" "$next_frames"
printf 'secret\n' > "$www/private/secret.txt"
# Bodies at and past the 32-bit window, as sparse files: no disk space.
window_size=4294967295
huge_size=5000000000
truncate -s "$window_size" "$www/window.bin"
truncate -s "$huge_size" "$www/huge.bin"
short_claimed=100000
short_sent=4000

auth_user=tavi
auth_pass=$(password)
mkdir -p "$dir/nginx/tmp"
printf '%s:%s\n' "$auth_user" "$(openssl passwd -apr1 "$auth_pass")" > "$dir/nginx/htpasswd"

# TLS: a CA, a certificate for localhost/127.0.0.1 and one for another name
# signed by it, and a self-signed one.
tls=$dir/tls
mkdir -p "$tls"
(
  cd "$tls"
  ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.pem -days 2 -subj "/CN=tavi test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
  sign() {  # sign NAME SUBJECT-ALT-NAMES
    openssl req "${ec[@]}" -keyout "$1.key" -out "$1.csr" -subj "/CN=$1"
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$2" > "$1.ext"
    openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$1.pem" -days 2 -extfile "$1.ext"
  }
  sign localhost "DNS:localhost,IP:127.0.0.1,IP:::1"
  sign wrongname "DNS:wrong-name.invalid"
  openssl req -x509 "${ec[@]}" -keyout selfsigned.key -out selfsigned.pem -days 2 -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1"
) > "$dir/openssl.out" 2>&1 || failed "openssl could not make the test certificates"

# ----------------------------------------------------------------------------
# The short-body upstream: the one scripted peer (no real server sends less
# than its Content-Length on demand); nginx proxies it.
short_port=
for attempt in 1 2 3; do
  short_port=$(fresh 1)
  "$helper" short-upstream "$short_port" "$short_claimed" "$short_sent" > "$dir/short.out" 2>&1 < /dev/null &
  pid=$!
  if up "$pid" "$short_port"; then record short-upstream "$pid" "$helper"; break; fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ "$attempt" = 3 ] && failed "the short-body upstream did not start"
done

# ----------------------------------------------------------------------------
# nginx
nginx_conf() {  # nginx_conf PORT PORT2 TLS WRONGNAME SELFSIGNED [V6 V6TLS V6WRONGNAME]
  local user_line="" v6_server=""
  if [ -n "${6:-}" ]; then
    v6_server="server { listen [::1]:$6; server_name localhost; include $dir/nginx/locations.conf; }
  server { listen [::1]:$7 ssl; server_name localhost; ssl_certificate $tls/localhost.pem;
    ssl_certificate_key $tls/localhost.key; include $dir/nginx/locations.conf; }
  server { listen [::1]:$8 ssl; ssl_certificate $tls/wrongname.pem;
    ssl_certificate_key $tls/wrongname.key; include $dir/nginx/locations.conf; }"
  fi
  [ "$root" = 1 ] && user_line="user root;"
  cat > "$dir/nginx/locations.conf" <<EOF
root $www;
location = /redirect/abs-path { absolute_redirect off; return 302 /small.txt; }
location = /dir/redirect { return 302 next.mp3; }
location = /redirect/cross-port { return 302 http://127.0.0.1:$2/small.txt; }
location = /redirect/loop { absolute_redirect off; return 302 /redirect/loop; }
location = /redirect/chain1 { absolute_redirect off; return 301 /redirect/chain2; }
location = /redirect/chain2 { absolute_redirect off; return 307 /redirect/chain3; }
location = /redirect/chain3 { absolute_redirect off; return 303 /small.txt; }
location = /redirect/no-location { return 302; }
location /private/ { auth_basic "tavi test"; auth_basic_user_file $dir/nginx/htpasswd; }
# A filter that never matches still takes the length away: the body goes
# out chunked.
location /chunked/ {
  alias $www/;
  sub_filter 'tavi-pattern-that-never-matches' '';
  sub_filter_once off;
  sub_filter_types *;
}
location = /short {
  proxy_pass http://127.0.0.1:$short_port/;
  proxy_buffering off;
  proxy_http_version 1.1;
}
location /noranges/ { alias $www/; max_ranges 0; }
location = /status/403 { return 403; }
location = /status/500 { return 500; }
location = /status/503 { return 503; }
EOF
  cat > "$dir/nginx/nginx.conf" <<EOF
$user_line
daemon off;
master_process on;
worker_processes 2;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log warn;
events { worker_connections 512; }
http {
  access_log $dir/nginx/access.log;
  client_body_temp_path $dir/nginx/tmp/body;
  proxy_temp_path $dir/nginx/tmp/proxy;
  fastcgi_temp_path $dir/nginx/tmp/fastcgi;
  uwsgi_temp_path $dir/nginx/tmp/uwsgi;
  scgi_temp_path $dir/nginx/tmp/scgi;
  types { text/plain txt; audio/mpeg mp3; application/octet-stream bin; }
  default_type application/octet-stream;
  sendfile on;
  server_tokens off;
  keepalive_timeout 30;
  server {
    listen 127.0.0.1:$1;
    listen 127.0.0.1:$2;
    server_name localhost;
    include $dir/nginx/locations.conf;
  }
  server {
    listen 127.0.0.1:$3 ssl;
    server_name localhost;
    ssl_certificate $tls/localhost.pem;
    ssl_certificate_key $tls/localhost.key;
    include $dir/nginx/locations.conf;
  }
  server {
    listen 127.0.0.1:$4 ssl;
    ssl_certificate $tls/wrongname.pem;
    ssl_certificate_key $tls/wrongname.key;
    include $dir/nginx/locations.conf;
  }
  server {
    listen 127.0.0.1:$5 ssl;
    ssl_certificate $tls/selfsigned.pem;
    ssl_certificate_key $tls/selfsigned.key;
    include $dir/nginx/locations.conf;
  }
  $v6_server
}
EOF
}

# owns6 PID PORT: as owns, for a socket listening on [::1]:PORT.
owns6() {
  local hex inodes fd link inode
  hex=$(printf '%04X' "$2")
  inodes=$(awk -v a="00000000000000000000000001000000:$hex" '$2 == a && $4 == "0A" { print $10 }' /proc/net/tcp6)
  [ -n "$inodes" ] || return 1
  for fd in /proc/"$1"/fd/*; do
    link=$(readlink "$fd" 2>/dev/null) || continue
    for inode in $inodes; do [ "$link" = "socket:[$inode]" ] && return 0; done
  done
  return 1
}
up6() {  # up6 PID PORT...: as up, for the [::1] ports (owned is enough: the helper probes IPv4)
  local pid=$1; shift
  local port tries
  for port in "$@"; do
    tries=0
    until owns6 "$pid" "$port"; do
      kill -0 "$pid" 2>/dev/null || return 1
      tries=$((tries + 1))
      [ $tries -lt 100 ] || return 1
      sleep 0.1
    done
  done
}
nginx_ports=()
v6_ports=()
for attempt in 1 2 3; do
  mapfile -t nginx_ports < <(fresh 5)
  v6_ports=()
  if [ "$ipv6" = 1 ]; then mapfile -t v6_ports < <(fresh 3); fi
  nginx_conf "${nginx_ports[@]}" "${v6_ports[@]}"
  nginx -p "$dir/nginx/" -c "$dir/nginx/nginx.conf" -e "$dir/nginx/error.log" > "$dir/nginx.out" 2>&1 < /dev/null &
  pid=$!
  if up "$pid" "${nginx_ports[@]}" && { [ "$ipv6" = 0 ] || up6 "$pid" "${v6_ports[@]}"; }; then
    record nginx "$pid" "$(command -v nginx)"
    # Its workers too: should the master have to be killed outright, they
    # would live on.
    for worker in $(children "$pid"); do record nginx-worker "$worker" "$(command -v nginx)"; done
    break
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ "$attempt" = 3 ] && failed "nginx did not start"
done

# ----------------------------------------------------------------------------
# icecast2
source_pass=$(password)
admin_user=admin
admin_pass=$(password)
icecast_mount=/live.mp3
icecast_conf() {  # icecast_conf PORT
  local owner=""
  [ "$root" = 1 ] && owner="<changeowner><user>nobody</user><group>nogroup</group></changeowner>"
  # Queue and burst: a listener may lag a few seconds behind a fast
  # source without being dropped; a new listener gets the last 64 KB at once.
  cat > "$run/icecast.xml" <<EOF
<icecast>
  <location>test</location>
  <admin>nobody@localhost</admin>
  <hostname>127.0.0.1</hostname>
  <limits>
    <clients>100</clients>
    <sources>32</sources>
    <queue-size>${TAVI_ICECAST_QUEUE_SIZE:-4194304}</queue-size>
    <client-timeout>30</client-timeout>
    <header-timeout>15</header-timeout>
    <source-timeout>10</source-timeout>
    <burst-on-connect>1</burst-on-connect>
    <burst-size>65536</burst-size>
  </limits>
  <authentication>
    <source-password>$source_pass</source-password>
    <relay-password>$(password)</relay-password>
    <admin-user>$admin_user</admin-user>
    <admin-password>$admin_pass</admin-password>
  </authentication>
  <listen-socket>
    <port>$1</port>
    <bind-address>127.0.0.1</bind-address>
  </listen-socket>
  <fileserve>0</fileserve>
  <paths>
    <basedir>$run</basedir>
    <logdir>$run</logdir>
    <webroot>/usr/share/icecast2/web</webroot>
    <adminroot>/usr/share/icecast2/admin</adminroot>
    <alias source="/" destination="/status.xsl"/>
  </paths>
  <logging>
    <accesslog>icecast-access.log</accesslog>
    <errorlog>icecast-error.log</errorlog>
    <loglevel>3</loglevel>
  </logging>
  <security>
    <chroot>0</chroot>
    $owner
  </security>
</icecast>
EOF
  chmod 644 "$run/icecast.xml"
}
icecast_port=
for attempt in 1 2 3; do
  icecast_port=$(fresh 1)
  icecast_conf "$icecast_port"
  icecast2 -c "$run/icecast.xml" > "$dir/icecast.out" 2>&1 < /dev/null &
  pid=$!
  if up "$pid" "$icecast_port"; then record icecast2 "$pid" "$(command -v icecast2)"; break; fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ "$attempt" = 3 ] && failed "icecast2 did not start"
done

# ----------------------------------------------------------------------------
# tinyproxy, twice
proxy_user=tavi
proxy_pass=$(password)
tinyproxy_conf() {  # tinyproxy_conf NAME PORT [auth]
  {
    if [ "$root" = 1 ]; then printf 'User nobody\nGroup nogroup\n'; fi
    printf 'Port %s\nListen 127.0.0.1\nTimeout 30\nMaxClients 64\nAllow 127.0.0.1\n' "$2"
    printf 'LogFile "%s/%s.log"\nLogLevel Info\nDisableViaHeader No\n' "$run" "$1"
    for p in "${nginx_ports[@]}" "$icecast_port"; do printf 'ConnectPort %s\n' "$p"; done
    if [ "${3:-}" = auth ]; then printf 'BasicAuth %s %s\n' "$proxy_user" "$proxy_pass"; fi
  } > "$run/$1.conf"
  : > "$run/$1.log"
  if [ "$root" = 1 ]; then chown nobody:nogroup "$run/$1.log"; fi
}
proxy_ports=()
for proxy in "tinyproxy:" "tinyproxy-auth:auth"; do
  name=${proxy%%:*}
  mode=${proxy#*:}
  for attempt in 1 2 3; do
    port=$(fresh 1)
    tinyproxy_conf "$name" "$port" "$mode"
    tinyproxy -d -c "$run/$name.conf" > "$dir/$name.out" 2>&1 < /dev/null &
    pid=$!
    if up "$pid" "$port"; then record "$name" "$pid" "$(command -v tinyproxy)"; break; fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    [ "$attempt" = 3 ] && failed "$name did not start"
  done
  proxy_ports+=("$port")
done

# ----------------------------------------------------------------------------
cat > "$env.new" <<EOF
# Written by tests/net/start_servers.sh; every server listens on 127.0.0.1.
NET_DIR='$dir'
NET_RUN_DIR='$run'
NET_HELPER='$(readlink -f "$helper")'
ICY_TOOL='$here/icy.sh'
NGINX_PORT='${nginx_ports[0]}'
NGINX_PORT2='${nginx_ports[1]}'
NGINX_TLS_PORT='${nginx_ports[2]}'
NGINX_TLS_WRONGNAME_PORT='${nginx_ports[3]}'
NGINX_TLS_SELFSIGNED_PORT='${nginx_ports[4]}'
NGINX_ROOT='$www'
NGINX_V6_PORT='${v6_ports[0]:-}'
NGINX_V6_TLS_PORT='${v6_ports[1]:-}'
NGINX_V6_TLS_WRONGNAME_PORT='${v6_ports[2]:-}'
RANGED_PATH='/ranged.bin'
RANGED_SIZE='$ranged_size'
NORANGES_PATH='/noranges/ranged.bin'
TLS_CA_FILE='$tls/ca.pem'
TLS_SERVER_NAME='localhost'
SMALL_PATH='/small.txt'
SMALL_SIZE='$small_size'
SMALL_TEXT='$small_text'
BIG_PATH='/big.bin'
BIG_SIZE='$big_size'
FRAMES_PATH='/dir/next.mp3'
FRAMES_SIZE='$((next_frames * 417))'
CHUNKED_PATH='/chunked/big.bin'
WINDOW_PATH='/window.bin'
WINDOW_SIZE='$window_size'
HUGE_PATH='/huge.bin'
HUGE_SIZE='$huge_size'
CHUNKED_SMALL_PATH='/chunked/small.txt'
SHORT_PATH='/short'
SHORT_CLAIMED='$short_claimed'
SHORT_SENT='$short_sent'
SHORT_UPSTREAM_PORT='$short_port'
REDIRECT_ABS_PATH='/redirect/abs-path'
REDIRECT_RELATIVE='/dir/redirect'
REDIRECT_CROSS_PORT='/redirect/cross-port'
REDIRECT_CHAIN='/redirect/chain1'
REDIRECT_LOOP='/redirect/loop'
REDIRECT_NO_LOCATION='/redirect/no-location'
MISSING_PATH='/missing.bin'
STATUS_403_PATH='/status/403'
STATUS_500_PATH='/status/500'
STATUS_503_PATH='/status/503'
AUTH_PATH='/private/secret.txt'
AUTH_USER='$auth_user'
AUTH_PASS='$auth_pass'
ICECAST_PORT='$icecast_port'
ICECAST_MOUNT='$icecast_mount'
ICECAST_METAINT='16000'
ICECAST_NAME='tavi test stream'
ICECAST_GENRE='test tones'
ICECAST_SOURCE_USER='source'
ICECAST_SOURCE_PASS='$source_pass'
ICECAST_ADMIN_USER='$admin_user'
ICECAST_ADMIN_PASS='$admin_pass'
ICECAST_TITLE='first title'
PROXY_PORT='${proxy_ports[0]}'
PROXY_AUTH_PORT='${proxy_ports[1]}'
PROXY_USER='$proxy_user'
PROXY_PASS='$proxy_pass'
EOF
mv "$env.new" "$env"

# The mount that is always there, pushed slowly (32 kB/s) with a title.
bash "$here/icy.sh" "$env" push "$icecast_mount" 32000 || failed "the icecast source did not start"
bash "$here/icy.sh" "$env" title "$icecast_mount" "first title" || failed "the icecast title could not be set"

# The watchdog, last: it stops everything once the lifetime is over.
bash "$here/stop_servers.sh" "$dir" --after "$lifetime" > "$dir/watchdog.out" 2>&1 < /dev/null &
record watchdog $! "$BASH"

echo "servers up: $env"
