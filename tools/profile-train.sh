#!/bin/sh
# Runs a tarvo built with -DTARVO_PROFILE=generate through the paths whose
# speed matters most, under each event method, and stops it so that every
# process writes what it counted:
#   static files and "return 200" over HTTP/1.1 with keep-alive,
#   a static file over HTTP/2 with TLS and in clear text.
# Functions it never reaches are compiled as without a profile.
# usage: tools/profile-train.sh BINARY   (h2load, openssl and python3 on the PATH)
set -e
bin=$1
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/bench/lib.sh"

work="$(mktemp -d /tmp/tarvo-train.XXXXXX)"
pid=""
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

# h2load N URL [options]: every request must succeed
drive() {
    n=$1
    url=$2
    shift 2
    out=$(h2load -n "$n" "$@" "$url" 2>&1) || true
    if ! echo "$out" | grep -q " $n succeeded"; then
        echo "profile training: $url did not answer $n requests" >&2
        echo "$out" | tail -5 >&2
        exit 1
    fi
}

mkdir -p "$work/conf" "$work/logs" "$work/temp" "$work/html"
cp "$root/conf/mime.types" "$work/conf/"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
    -keyout "$work/conf/bench.key" -out "$work/conf/bench.pem" 2>/dev/null
head -c 1024 /dev/urandom >"$work/html/1k.bin"
head -c 1048576 /dev/urandom >"$work/html/1m.bin"
echo '<html><body>tarvo</body></html>' >"$work/html/index.html"

for method in select poll iocp; do
    port=$(free_port)
    tport=$(free_port)
    cport=$(free_port)
    # the benchmark's configuration, and HTTP/2 in clear text beside it
    bench_conf "$method" "$port" "$tport" "$work/html" "    server {
        listen 127.0.0.1:$cport;
        http2 on;
        root $work/html;
    }" >"$work/conf/tarvo.conf"
    "$bin" -p "$work/" &
    pid=$!
    wait_port "$port"
    wait_port "$tport"
    wait_port "$cport"
    drive 20000 "http://127.0.0.1:$port/1k.bin" --h1 -c 20
    drive 10000 "http://127.0.0.1:$port/ret" --h1 -c 20
    drive 200 "http://127.0.0.1:$port/1m.bin" --h1 -c 4
    drive 2000 "http://127.0.0.1:$port/" --h1 -c 10
    drive 20000 "https://127.0.0.1:$tport/1k.bin" -c 20 -m 10
    drive 5000 "http://127.0.0.1:$cport/1k.bin" -c 10 -m 10
    # a quit lets every process write its counts on the way out
    "$bin" -p "$work/" -s quit
    wait "$pid" || true
    pid=""
done
