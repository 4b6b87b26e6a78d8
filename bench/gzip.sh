#!/bin/sh
# On-the-fly gzip of a 10 KiB html file: requests per second of the
# optimised tarvo against h2o (Debian's package, "compress" on), both on
# loopback in the same run, each with 2 workers pinned to the same 2 cores
# (wrk runs on the others, 100 connections, "Accept-Encoding: gzip").
# Compression levels 1 and 6 on both servers; beside the rates stands the
# ratio each server reaches on the file (bytes in / bytes out).
#
#   sh bench/gzip.sh [seconds per run, default 10]
set -e
cd "$(dirname "$0")/.."
root="$PWD"
. bench/lib.sh
secs="${1:-10}"
runs=3
server_cpus=0,1
client_cpus=2-$(($(nproc) - 1))

sh tools/deps.sh cmake ninja-build g++ pkg-config ccache libssl-dev \
    libpcre2-dev zlib1g-dev libluajit2-5.1-dev wrk h2o curl util-linux \
    nghttp2-client openssl python3

sh tools/release.sh >/dev/null
tarvo="$root/out/release/tarvo"

work="$(mktemp -d /tmp/tarvo-gzip-bench.XXXXXX)"
chmod 755 "$work"
tarvo_pid=""
h2o_pid=""
cleanup() {
    [ -n "$tarvo_pid" ] && kill "$tarvo_pid" 2>/dev/null || true
    [ -n "$h2o_pid" ] && kill "$h2o_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/tarvo/conf" "$work/tarvo/logs" "$work/tarvo/temp" \
    "$work/html/1" "$work/html/6"
python3 - "$work/html/1/page.html" <<'EOP'
import sys
rows = "".join("<tr><td>row %d</td><td>item-%x</td><td>%s</td></tr>\n"
               % (i, i * 7919, "lorem ipsum dolor"[: i % 17]) for i in range(400))
page = ("<!DOCTYPE html>\n<html><head><title>bench</title></head><body>\n"
        "<table>\n" + rows)
open(sys.argv[1], "w").write(page[:10240])
EOP
cp "$work/html/1/page.html" "$work/html/6/page.html"
chmod -R a+rX "$work/html"
cp conf/mime.types "$work/tarvo/conf/"

once() {
    r=$(taskset -c "$client_cpus" wrk -t2 -c100 -d"${secs}s" \
            -H "Accept-Encoding: gzip" "$1" 2>/dev/null |
        awk '/^Requests\/sec:/ { printf "%d", $2 }')
    echo "${r:-0}"
}

# bytes in / bytes out of one compressed answer
ratio_of() {
    out=$(curl -s -H "Accept-Encoding: gzip" -o /dev/null \
        -w '%{size_download}' "$1")
    awk -v o="$out" 'BEGIN { if (o > 0) printf "%.2f", 10240 / o; else print "-" }'
}

h2o_port=$(free_port)
cat > "$work/h2o.conf" <<EOC
num-threads: 2
user: nobody
hosts:
  "default":
    listen:
      host: 127.0.0.1
      port: $h2o_port
    paths:
      /1:
        file.dir: $work/html/1
        compress:
          gzip: 1
      /6:
        file.dir: $work/html/6
        compress:
          gzip: 6
EOC
taskset -c "$server_cpus" h2o -c "$work/h2o.conf" >/dev/null 2>&1 &
h2o_pid=$!
wait_port "$h2o_port"

port=$(free_port)
cat > "$work/tarvo/conf/tarvo.conf" <<EOC
worker_processes 2;
error_log logs/error.log error;
events { worker_connections 1024; }
http {
    include mime.types;
    access_log off;
    keepalive_requests 1000000;
    open_file_cache max=1024 inactive=20s;
    gzip on;
    server {
        listen 127.0.0.1:$port;
        root $work/html;
        location /1/ { gzip_comp_level 1; }
        location /6/ { gzip_comp_level 6; }
    }
}
EOC
taskset -c "$server_cpus" "$tarvo" -p "$work/tarvo/" &
tarvo_pid=$!
wait_port "$port"
sleep 1

printf '%-6s %10s %10s %6s %12s %12s\n' level tarvo h2o rate \
    "tarvo ratio" "h2o ratio"
for level in 1 6; do
    t_url="http://127.0.0.1:$port/$level/page.html"
    h_url="http://127.0.0.1:$h2o_port/$level/page.html"
    ts=""
    hs=""
    i=0
    while [ $i -lt $runs ]; do
        ts="$ts $(once "$t_url")"
        hs="$hs $(once "$h_url")"
        i=$((i + 1))
    done
    t=$(median "$ts")
    h=$(median "$hs")
    printf '%-6s %10s %10s %6s %12s %12s\n' "$level" "$t" "$h" \
        "$(awk -v t="$t" -v h="$h" 'BEGIN { if (h > 0) printf "%.2f", t / h; else print "-" }')" \
        "$(ratio_of "$t_url")" "$(ratio_of "$h_url")"
done

"$tarvo" -p "$work/tarvo/" -s quit >/dev/null 2>&1 || kill "$tarvo_pid"
wait "$tarvo_pid" 2>/dev/null || true
tarvo_pid=""
