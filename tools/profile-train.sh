#!/bin/sh
# Runs a tarvo built with -DTARVO_PROFILE=generate through the paths whose
# speed matters most, under each event method, and stops it so that every
# process writes what it counted:
#   static files and "return 200" over HTTP/1.1 with keep-alive,
#   a static file over HTTP/2 with TLS and in clear text.
# Functions it never reaches are compiled as without a profile.
# usage: tools/profile-train.sh BINARY      (h2load and openssl on the PATH)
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
    -keyout "$work/conf/train.key" -out "$work/conf/train.pem" 2>/dev/null
head -c 1024 /dev/urandom >"$work/html/1k.bin"
head -c 1048576 /dev/urandom >"$work/html/1m.bin"
echo '<html><body>tarvo</body></html>' >"$work/html/index.html"

for method in select poll iocp; do
    port=$(free_port)
    tport=$(free_port)
    cport=$(free_port)
    cat >"$work/conf/tarvo.conf" <<EOC
worker_processes 2;
error_log logs/error.log error;
events { use $method; worker_connections 1024; }
http {
    include mime.types;
    default_type application/octet-stream;
    access_log off;
    open_file_cache max=1024 inactive=20s;
    server {
        listen 127.0.0.1:$port;
        root $work/html;
        location = /ret { return 200; }
    }
    server {
        listen 127.0.0.1:$tport ssl;
        http2 on;
        root $work/html;
        ssl_certificate train.pem;
        ssl_certificate_key train.key;
    }
    server {
        listen 127.0.0.1:$cport;
        http2 on;
        root $work/html;
    }
}
EOC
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
