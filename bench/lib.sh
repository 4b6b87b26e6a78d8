# Shared helpers of the benchmark scripts (sourced, not run).

# a TCP port on 127.0.0.1 that nothing listens on now
free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# waits up to 10 s until something accepts connections on a port
wait_port() {
    i=0
    while [ $i -lt 200 ]; do
        if python3 -c "import socket; socket.create_connection(('127.0.0.1',$1),1)" 2>/dev/null; then
            return 0
        fi
        sleep 0.05
        i=$((i + 1))
    done
    echo "nothing listens on port $1" >&2
    return 1
}

# the median of a space-separated list of numbers
median() {
    echo $1 | tr ' ' '\n' | sort -n |
        awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# The benchmark's tarvo configuration on stdout: bench_conf METHOD PORT
# TLS-PORT ROOT [MORE]. Static files under ROOT and "return 200" at /ret on
# PORT, the same files over HTTP/2 with TLS (conf/bench.pem, conf/bench.key)
# on TLS-PORT, and MORE (further server blocks) after them. The release
# build's profile training runs it too. As h2o does by default, tarvo keeps
# open files (open_file_cache) and reads files in 64 KiB pieces
# (output_buffers; its own default is 32 KiB).
bench_conf() {
    cat <<EOC
worker_processes 2;
error_log logs/error.log error;
events { use $1; worker_connections 1024; }
http {
    include mime.types;
    default_type application/octet-stream;
    access_log off;
    keepalive_requests 1000000;
    open_file_cache max=1024 inactive=20s;
    output_buffers 2 64k;
    server {
        listen 127.0.0.1:$2;
        root $4;
        location = /ret { return 200; }
    }
    server {
        listen 127.0.0.1:$3 ssl;
        http2 on;
        root $4;
        ssl_certificate bench.pem;
        ssl_certificate_key bench.key;
        ssl_session_cache shared:SSL:1m;
    }
${5:-}
}
EOC
}
