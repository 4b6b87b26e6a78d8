#!/bin/sh
# Requests per second of the optimised tarvo against h2o (Debian's package),
# both serving the same files on loopback in the same run, each with 2
# workers pinned to the same 2 cores (the clients run on the others):
#
#   1k      a 1 KiB file over HTTP/1.1 keep-alive (wrk, 100 connections)
#   1m      a 1 MiB file, the same way
#   ret     an empty "200" answer (tarvo: "return 200"; h2o: mruby, or an
#           empty file when its package was built without mruby)
#   h2tls   the 1 KiB file over HTTP/2 with TLS (h2load, 100 connections,
#           10 streams each)
#
# tarvo runs under each of its event methods with the open-file cache, 64 KiB
# file reads and no access log, as h2o runs by default (bench_conf).  Each
# workload runs 3 times on each server, the runs of the two alternating; the
# medians count.  Beside the rates stand the CPU time (user
# and system) that all of each server's processes spent per request, which
# does not depend on how the clients' connections fell to the two workers or
# on whether the client ran out of CPU first, and each server's memory: the
# proportional set size (PSS) of all its processes, summed, after the runs.
#
#   sh bench/run.sh [seconds per run, default 10]
set -e
cd "$(dirname "$0")/.."
root="$PWD"
. bench/lib.sh
secs="${1:-10}"
runs=3
server_cpus=0,1
client_cpus=2-$(($(nproc) - 1))
# client threads: up to 4, one per client CPU
client_threads=$(($(nproc) - 2))
[ "$client_threads" -gt 4 ] && client_threads=4
[ "$client_threads" -lt 1 ] && client_threads=1

sh tools/deps.sh cmake ninja-build g++ pkg-config ccache libssl-dev \
    libpcre2-dev zlib1g-dev libluajit2-5.1-dev wrk h2o nghttp2-client openssl python3 \
    util-linux procps

sh tools/release.sh >/dev/null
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
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
    -keyout "$work/tarvo/conf/bench.key" -out "$work/tarvo/conf/bench.pem" \
    2>/dev/null

# a process and all its descendants
tree() {
    pids="$1"
    todo="$1"
    while [ -n "$todo" ]; do
        next=""
        for p in $todo; do
            for c in $(pgrep -P "$p" 2>/dev/null); do
                pids="$pids $c"
                next="$next $c"
            done
        done
        todo="$next"
    done
    echo "$pids"
}

# CPU clock ticks (user and system) of a process and its descendants so far
ticks() {
    total=0
    for p in $(tree "$1"); do
        k=$(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null)
        total=$((total + ${k:-0}))
    done
    echo "$total"
}

# one run of a workload against a URL served by a process tree:
# "requests-per-second CPU-microseconds-per-request"
once() {
    c0=$(ticks "$3")
    case $1 in
        h2tls)
            r=$(taskset -c "$client_cpus" h2load -D "$secs" -c 100 -m 10 \
                    -t "$client_threads" "$2" 2>/dev/null |
                awk '/^finished in/ { gsub(",", ""); printf "%d", $4 }') ;;
        *)
            r=$(taskset -c "$client_cpus" wrk -t"$client_threads" -c100 \
                    -d"${secs}s" "$2" 2>/dev/null |
                awk '/^Requests\/sec:/ { printf "%d", $2 }') ;;
    esac
    c1=$(ticks "$3")
    awk -v r="${r:-0}" -v c="$((c1 - c0))" -v hz="$(getconf CLK_TCK)" \
        -v s="$secs" 'BEGIN {
            if (r > 0) printf "%d %.2f\n", r, c * 1e6 / hz / (r * s);
            else print "0 0" }'
}

# "tarvo-rate h2o-rate tarvo-cpu h2o-cpu": the medians of $runs alternating
# runs of a workload against tarvo's URL and h2o's
rate() {
    i=0
    ts=""
    hs=""
    tc=""
    hc=""
    while [ $i -lt $runs ]; do
        o=$(once "$1" "$2" "$tarvo_pid")
        ts="$ts ${o% *}"
        tc="$tc ${o#* }"
        o=$(once "$1" "$3" "$h2o_pid")
        hs="$hs ${o% *}"
        hc="$hc ${o#* }"
        i=$((i + 1))
    done
    echo "$(median "$ts") $(median "$hs") $(median "$tc") $(median "$hc")"
}

# PSS in KiB of a process and all its descendants
pss() {
    total=0
    for p in $(tree "$1"); do
        k=$(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null)
        total=$((total + ${k:-0}))
    done
    echo "$total"
}

mib() {
    awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'
}

workloads="1k 1m ret h2tls"

url_of() {
    case $1 in
        1k) echo "http://127.0.0.1:$2/1k.bin" ;;
        1m) echo "http://127.0.0.1:$2/1m.bin" ;;
        ret) echo "http://127.0.0.1:$2/ret" ;;
        h2tls) echo "https://127.0.0.1:$3/1k.bin" ;;
    esac
}

# h2o: the files from its file handler, "return 200" from an mruby handler
h2o_port=$(free_port)
h2o_tport=$(free_port)
cat > "$work/h2o.conf" <<EOC
num-threads: 2
user: nobody
hosts:
  "default":
    listen:
      host: 127.0.0.1
      port: $h2o_port
    listen:
      host: 127.0.0.1
      port: $h2o_tport
      ssl:
        certificate-file: $work/tarvo/conf/bench.pem
        key-file: $work/tarvo/conf/bench.key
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
taskset -c "$server_cpus" h2o -c "$work/h2o.conf" >/dev/null 2>&1 &
h2o_pid=$!
wait_port "$h2o_port"
wait_port "$h2o_tport"

printf '%-8s %-7s %10s %10s %6s %9s %9s %6s %10s %10s\n' workload method \
    tarvo h2o ratio "tarvo us" "h2o us" "cpu" "tarvo PSS" "h2o PSS"

for method in select poll iocp; do
    port=$(free_port)
    tport=$(free_port)
    bench_conf "$method" "$port" "$tport" "$work/html" \
        >"$work/tarvo/conf/tarvo.conf"
    rm -f "$work/tarvo/logs/error.log"
    taskset -c "$server_cpus" "$tarvo" -p "$work/tarvo/" &
    tarvo_pid=$!
    wait_port "$port"
    wait_port "$tport"
    # both workers are up once the master has started them one by one
    sleep 1

    # h2o runs beside it, and the runs of the two alternate, so that both
    # meet the same load of a shared machine
    lines=""
    for w in $workloads; do
        t=$(rate $w "$(url_of $w "$port" "$tport")" \
            "$(url_of $w "$h2o_port" "$h2o_tport")")
        set -- $t
        ratio=$(awk -v t="$1" -v h="$2" 'BEGIN { if (h > 0) printf "%.2f", t / h; else print "-" }')
        # h2o's CPU per request over tarvo's: above 1, tarvo spends less
        cpu=$(awk -v t="$3" -v h="$4" 'BEGIN { if (t > 0) printf "%.2f", h / t; else print "-" }')
        lines="$lines$w $1 $2 $ratio $3 $4 $cpu
"
    done
    tarvo_pss=$(pss "$tarvo_pid")
    h2o_pss=$(pss "$h2o_pid")
    printf '%s' "$lines" | while read -r w t h ratio tc hc cpu; do
        printf '%-8s %-7s %10s %10s %6s %9s %9s %6s %10s %10s\n' "$w" \
            "$method" "$t" "$h" "$ratio" "$tc" "$hc" "$cpu" \
            "$(mib "$tarvo_pss") MiB" "$(mib "$h2o_pss") MiB"
    done

    "$tarvo" -p "$work/tarvo/" -s quit >/dev/null 2>&1 || kill "$tarvo_pid"
    wait "$tarvo_pid" 2>/dev/null || true
    tarvo_pid=""
done
