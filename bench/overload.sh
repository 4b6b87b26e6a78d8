#!/bin/sh
# New TLS connections at a fixed rate against one worker of the optimised
# tarvo: h2load opens RATE connections a second (in one burst at the start
# of each second) for SECONDS seconds, each making one request with
# "Connection: close" over HTTP/1.1.  A worker that falls behind must make
# the clients wait (in its listening queue) and lose none of them.  Prints
# per event method the connections that succeeded and failed, the time the
# run took and the load average of the machine when it began (the figure
# means little on a loaded machine: note it).
#
# select stays within its limit: the worker's 512 connection objects are
# under the 1024 sockets it can watch.
#
#   [METHODS="poll iocp"] sh bench/overload.sh [RATE, default 1000] \
#       [SECONDS, default 20]
set -e
cd "$(dirname "$0")/.."
root="$PWD"
. bench/lib.sh
rate="${1:-1000}"
secs="${2:-20}"
methods="${METHODS:-select poll iocp}"

sh tools/deps.sh cmake ninja-build g++ pkg-config ccache libssl-dev \
    libpcre2-dev zlib1g-dev libluajit2-5.1-dev nghttp2-client openssl \
    procps python3

sh tools/release.sh >/dev/null
tarvo="$root/out/release/tarvo"

work="$(mktemp -d /tmp/tarvo-bench.XXXXXX)"
tarvo_pid=""
cleanup() {
    [ -n "$tarvo_pid" ] && kill "$tarvo_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/conf" "$work/logs" "$work/temp"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
    -keyout "$work/conf/bench.key" -out "$work/conf/bench.pem" 2>/dev/null

n=$((rate * secs))
printf '%-7s %8s %10s %8s %9s %s\n' method total succeeded failed seconds \
    "load at start"

for method in $methods; do
    port=$(free_port)
    cat > "$work/conf/tarvo.conf" <<EOC
worker_processes 1;
error_log logs/error.log warn;
events { use $method; worker_connections 512; }
http {
    access_log off;
    server {
        listen 127.0.0.1:$port ssl backlog=4096;
        ssl_certificate bench.pem;
        ssl_certificate_key bench.key;
        location / { return 200 "ok\n"; }
    }
}
EOC
    rm -f "$work/logs/error.log"
    "$tarvo" -p "$work/" &
    tarvo_pid=$!
    wait_port "$port"
    sleep 1

    load=$(cut -d' ' -f1-3 /proc/loadavg)
    out=$(timeout $((secs * 6 + 60)) h2load --h1 -n "$n" -c "$n" -r "$rate" \
              -H "Connection: close" "https://127.0.0.1:$port/" 2>&1 || true)
    echo "$out" | awk -v m="$method" -v l="$load" '
        /^finished in/ { t = $3; sub("s,", "", t) }
        /^requests:/ { total = $2; ok = $8; failed = $10 }
        END { printf "%-7s %8s %10s %8s %9s %s\n", m, total, ok, failed, t, l }'

    kill "$tarvo_pid" 2>/dev/null || true
    wait "$tarvo_pid" 2>/dev/null || true
    tarvo_pid=""
    grep -E '\[(alert|crit|emerg)\]' "$work/logs/error.log" | head -3 || true
done
