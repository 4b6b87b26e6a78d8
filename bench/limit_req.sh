#!/bin/sh
# What a limit_req zone costs: requests per second of the optimised tarvo on
# the 1 KiB file, once plain and once under limit_req with a rate no client
# reaches (every request passes, each one looked up and accounted in the
# shared zone), side by side in the same server and the same run.  wrk over
# keep-alive, 100 connections, 2 workers, each event method; the plain and
# the limited runs alternate, three of each, and the best of each counts.
# Prints one line per method with the limited rate as a share of the plain.
#
#   [METHODS="poll iocp"] sh bench/limit_req.sh [seconds per run, default 5]
set -e
cd "$(dirname "$0")/.."
root="$PWD"
. bench/lib.sh
secs="${1:-5}"

sh tools/deps.sh cmake ninja-build g++ pkg-config ccache libssl-dev \
    libpcre2-dev zlib1g-dev libluajit2-5.1-dev wrk \
    nghttp2-client openssl python3

sh tools/release.sh >/dev/null
tarvo="$root/out/release/tarvo"

work="$(mktemp -d /tmp/tarvo-bench.XXXXXX)"
tarvo_pid=""
cleanup() {
    [ -n "$tarvo_pid" ] && kill "$tarvo_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/conf" "$work/logs" "$work/temp" "$work/html/plain" \
    "$work/html/limited"
head -c 1024 /dev/urandom > "$work/html/plain/1k.bin"
cp "$work/html/plain/1k.bin" "$work/html/limited/1k.bin"
cp conf/mime.types "$work/conf/"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

rps() {
    wrk -t2 -c100 -d"${secs}s" "$1" 2>/dev/null |
        awk '/^Requests\/sec:/ { printf "%d", $2 }'
}

for method in ${METHODS:-select poll iocp}; do
    # a million requests a second with a burst of a hundred thousand: the
    # millisecond clock lets many requests share one tick, none is refused
    cat > "$work/conf/tarvo.conf" <<EOC
worker_processes 2;
error_log logs/error.log error;
events { use $method; worker_connections 1024; }
http {
    include mime.types;
    access_log off;
    open_file_cache max=100;
    limit_req_zone \$binary_remote_addr zone=bench:10m rate=1000000r/s;
    server {
        listen 127.0.0.1:$port;
        root $work/html;
        location /limited/ { limit_req zone=bench burst=100000 nodelay; }
    }
}
EOC
    "$tarvo" -p "$work/" &
    tarvo_pid=$!
    wait_port "$port"
    rps "http://127.0.0.1:$port/plain/1k.bin" >/dev/null # warm up

    plain=0
    limited=0
    for round in 1 2 3; do
        p=$(rps "http://127.0.0.1:$port/plain/1k.bin")
        l=$(rps "http://127.0.0.1:$port/limited/1k.bin")
        [ "$p" -gt "$plain" ] && plain=$p
        [ "$l" -gt "$limited" ] && limited=$l
    done

    "$tarvo" -p "$work/" -s quit
    wait "$tarvo_pid" || true
    tarvo_pid=""

    if grep -q "limiting requests" "$work/logs/error.log"; then
        echo "$method: the zone refused requests; the rate is reached" >&2
        exit 1
    fi
    awk -v m="$method" -v p="$plain" -v l="$limited" 'BEGIN {
        printf "%-6s plain %8d r/s  limit_req %8d r/s  %.1f%%\n", m, p, l, 100 * l / p }'
done
