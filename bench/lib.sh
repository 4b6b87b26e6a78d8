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
