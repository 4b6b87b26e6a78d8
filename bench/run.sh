#!/bin/sh
# Requests per second of the optimised tarvo against h2o (Debian's package),
# both serving the same files on loopback in the same run: a 1 KiB file, a
# 1 MiB file and an empty "200" answer (tarvo: "return 200"), with wrk over
# keep-alive connections, 100 connections, 2 workers on each side; tarvo under
# each of its event methods. Prints one line per workload and method with
# tarvo's ratio to h2o.
#
#   sh bench/run.sh [seconds per run, default 10]
set -e
cd "$(dirname "$0")/.."
root="$PWD"
secs="${1:-10}"

sh tools/deps.sh cmake ninja-build g++ pkg-config ccache libssl-dev \
    libpcre2-dev zlib1g-dev libluajit2-5.1-dev wrk h2o

cmake -S . -B out/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARVO_TESTS=OFF >/dev/null
cmake --build out/release --target tarvo >/dev/null
tarvo="$root/out/release/tarvo"

work="$(mktemp -d /tmp/tarvo-bench.XXXXXX)"
chmod 755 "$work"
tarvo_pid=""
h2o_pid=""
cleanup() {
    [ -n "$tarvo_pid" ] && kill "$tarvo_pid" 2>/dev/null || true
    [ -n "$h2o_pid" ] && kill "$h2o_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/tarvo/conf" "$work/tarvo/logs" "$work/tarvo/temp" "$work/html"
head -c 1024 /dev/urandom > "$work/html/1k.bin"
head -c 1048576 /dev/urandom > "$work/html/1m.bin"
: > "$work/html/ret"
chmod -R a+rX "$work/html"
cp conf/mime.types "$work/tarvo/conf/"

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {
    i=0
    while [ $i -lt 200 ]; do
        if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$1),1)" 2>/dev/null; then
            return 0
        fi
        sleep 0.05
        i=$((i + 1))
    done
    echo "nothing listens on port $1" >&2
    return 1
}

# h2o keeps open files by default; tarvo does with open_file_cache

# requests per second of one wrk run
rps() {
    wrk -t2 -c100 -d"${secs}s" --latency "$1" 2>/dev/null |
        awk '/^Requests\/sec:/ { printf "%d", $2 }'
}

# h2o: the files from its file handler, and "return 200" from an mruby
# handler (an empty file when its package was built without mruby)
h2o_port=$(free_port)
cat > "$work/h2o.conf" <<EOC
num-threads: 2
user: nobody
listen:
  host: 127.0.0.1
  port: $h2o_port
hosts:
  "default":
    paths:
EOC
if h2o --version | grep -q 'mruby: YES'; then
    cat >> "$work/h2o.conf" <<EOC
      /ret:
        mruby.handler: |
          Proc.new do |env|
            [200, {"content-length" => "0"}, []]
          end
EOC
fi
cat >> "$work/h2o.conf" <<EOC
      /:
        file.dir: $work/html
EOC
h2o -c "$work/h2o.conf" >/dev/null 2>&1 &
h2o_pid=$!
wait_port "$h2o_port"

h2o_1k=$(rps "http://127.0.0.1:$h2o_port/1k.bin")
h2o_1m=$(rps "http://127.0.0.1:$h2o_port/1m.bin")
h2o_ret=$(rps "http://127.0.0.1:$h2o_port/ret")
kill "$h2o_pid"
wait "$h2o_pid" 2>/dev/null || true
h2o_pid=""

printf '%-10s %-8s %12s %12s %8s\n' workload method tarvo h2o ratio

for method in select poll iocp; do
    port=$(free_port)
    cat > "$work/tarvo/conf/tarvo.conf" <<EOC
worker_processes 2;
error_log logs/error.log error;
events { use $method; worker_connections 1024; }
http {
    include mime.types;
    default_type application/octet-stream;
    keepalive_requests 1000000;
    open_file_cache max=1024;
    server {
        listen 127.0.0.1:$port;
        root $work/html;
        location = /ret { return 200; }
    }
}
EOC
    rm -f "$work/tarvo/logs/error.log"
    "$tarvo" -p "$work/tarvo/" &
    tarvo_pid=$!
    wait_port "$port"
    # both workers are up once the master has started them one by one
    sleep 1

    for w in 1k 1m ret; do
        case $w in
            1k) path=/1k.bin; h=$h2o_1k ;;
            1m) path=/1m.bin; h=$h2o_1m ;;
            ret) path=/ret; h=$h2o_ret ;;
        esac
        t=$(rps "http://127.0.0.1:$port$path")
        ratio=$(awk -v t="$t" -v h="$h" 'BEGIN { if (h > 0) printf "%.2f", t / h; else print "-" }')
        printf '%-10s %-8s %12s %12s %8s\n' "$w" "$method" "$t" "$h" "$ratio"
    done

    "$tarvo" -p "$work/tarvo/" -s quit >/dev/null 2>&1 || kill "$tarvo_pid"
    wait "$tarvo_pid" 2>/dev/null || true
    tarvo_pid=""
done
