#!/bin/sh
# Requests per second through a reverse proxy, tarvo against HAProxy and h2o
# (Debian's packages) in the same run: wrk with 100 keep-alive connections
# asks the proxy for a 1 KiB file that a lighttpd backend serves, and every
# proxy keeps its connections to the backend.  Each proxy has 2 workers (or
# threads) pinned to the same 2 cores, lighttpd a third core and wrk the
# rest.  tarvo runs under each of its event methods.  Each proxy runs 3
# times, the runs alternating; the medians count.
#
#   sh bench/proxy.sh [seconds per run, default 10]
set -e
cd "$(dirname "$0")/.."
root="$PWD"
. bench/lib.sh
secs="${1:-10}"
runs=3
proxy_cpus=0,1
backend_cpu=2
client_cpus=3-$(($(nproc) - 1))

sh tools/deps.sh cmake ninja-build g++ pkg-config ccache libssl-dev \
    libpcre2-dev zlib1g-dev libluajit2-5.1-dev wrk h2o haproxy lighttpd \
    util-linux procps \
    nghttp2-client openssl python3

sh tools/release.sh >/dev/null
tarvo="$root/out/release/tarvo"

work="$(mktemp -d /tmp/tarvo-proxy-bench.XXXXXX)"
chmod 755 "$work"
pids=""
cleanup() {
    for p in $pids; do
        kill "$p" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

once() {
    r=$(taskset -c "$client_cpus" wrk -t2 -c100 -d"${secs}s" "$1" 2>/dev/null |
        awk '/^Requests\/sec:/ { printf "%d", $2 }')
    echo "${r:-0}"
}

# the backend
mkdir -p "$work/html" "$work/lighttpd"
head -c 1024 /dev/urandom > "$work/html/1k.bin"
chmod -R a+rX "$work/html"
bport=$(free_port)
cat > "$work/lighttpd/lighttpd.conf" <<CONF
server.document-root = "$work/html"
server.bind = "127.0.0.1"
server.port = $bport
server.max-keep-alive-requests = 100000
server.errorlog = "$work/lighttpd/error.log"
CONF
taskset -c "$backend_cpu" lighttpd -D -f "$work/lighttpd/lighttpd.conf" &
pids="$pids $!"
wait_port "$bport"

# the proxies
tport=$(free_port)
mkdir -p "$work/tarvo/conf" "$work/tarvo/logs" "$work/tarvo/temp"
tarvo_conf() {
    cat > "$work/tarvo/conf/tarvo.conf" <<CONF
worker_processes 2;
error_log logs/error.log error;
events { use $1; worker_connections 1024; }
http {
    access_log off;
    upstream b { server 127.0.0.1:$bport; keepalive 64; }
    server {
        listen 127.0.0.1:$tport;
        location / { proxy_pass http://b; }
    }
}
CONF
}

hport=$(free_port)
cat > "$work/haproxy.cfg" <<CONF
global
    nbthread 2
defaults
    mode http
    timeout connect 5s
    timeout client 30s
    timeout server 30s
    http-reuse always
frontend f
    bind 127.0.0.1:$hport
    default_backend b
backend b
    server s1 127.0.0.1:$bport
CONF
taskset -c "$proxy_cpus" haproxy -f "$work/haproxy.cfg" -db &
pids="$pids $!"
wait_port "$hport"

oport=$(free_port)
cat > "$work/h2o.conf" <<CONF
num-threads: 2
listen:
  host: 127.0.0.1
  port: $oport
hosts:
  default:
    paths:
      /:
        proxy.reverse.url: http://127.0.0.1:$bport/
CONF
taskset -c "$proxy_cpus" h2o -c "$work/h2o.conf" >/dev/null 2>&1 &
pids="$pids $!"
wait_port "$oport"

printf "%-8s %10s %10s %10s\n" method tarvo haproxy h2o
for method in poll iocp select; do
    tarvo_conf "$method"
    taskset -c "$proxy_cpus" "$tarvo" -p "$work/tarvo/" &
    tpid=$!
    wait_port "$tport"
    ts=""
    hs=""
    os=""
    i=0
    while [ $i -lt $runs ]; do
        ts="$ts $(once "http://127.0.0.1:$tport/1k.bin")"
        hs="$hs $(once "http://127.0.0.1:$hport/1k.bin")"
        os="$os $(once "http://127.0.0.1:$oport/1k.bin")"
        i=$((i + 1))
    done
    "$tarvo" -p "$work/tarvo/" -s quit >/dev/null 2>&1 || kill "$tpid"
    wait "$tpid" 2>/dev/null || true
    printf "%-8s %10s %10s %10s\n" "$method" "$(median "$ts")" \
        "$(median "$hs")" "$(median "$os")"
done
