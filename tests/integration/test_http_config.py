"""The http block and the core module's directives seen through "-t": the
block's own rules, the platform's refusals and warnings, the pool and buffer
checks, contexts, and variables in directive values."""

from pathlib import Path

import pytest

from conftest import write_conf
from http_server import socket_inodes


def conf_name(prefix):
    return f"{prefix}/conf/tarvo.conf"


def lines(data: bytes):
    return data.decode(errors="replace").splitlines()


def check(run_tarvo, prefix, http_text):
    write_conf(prefix, "events {}\n" + http_text)
    return run_tarvo("-p", f"{prefix}/", "-t")


def listening_inodes():
    """Socket inodes in the LISTEN state, TCP over IPv4 and IPv6."""
    found = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            rows = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if fields[3] == "0A":
                found.add(int(fields[9]))
    return found


def test_http_block_without_servers_passes_and_listens_nowhere(
    run_tarvo, start_tarvo, prefix
):
    r = check(run_tarvo, prefix, "http {}\n")
    assert r.returncode == 0, r.stderr
    assert lines(r.stderr)[-1] == (
        f"vesk: configuration file {conf_name(prefix)} test is successful"
    )

    write_conf(prefix, "worker_processes 1;\nevents {}\nhttp {}\n")
    server = start_tarvo()
    assert server.wait_workers(1), server.log()

    pids = [server.pid, *server.workers()]
    listening = listening_inodes()
    for pid in pids:
        assert not (socket_inodes(pid) & listening), pid
    assert "[alert]" not in server.log() and "[crit]" not in server.log()


@pytest.mark.parametrize(
    "text, message, line",
    [
        ("http {}\nhttp {}\n", '"http" directive is duplicate', 2),
        (
            "http { server { } }\nhttp { }\n",
            '"http" directive is duplicate',
            2,
        ),
        (
            "http {\n connection_pool_size 100;\n}\n",
            "the pool size must be no less than 112",
            2,
        ),
        (
            "http { server {\n request_pool_size 4100; } }\n",
            "the pool size must be a multiple of 16",
            2,
        ),
        ("http {\n aio on;\n}\n", '"aio on" is unsupported on this platform', 2),
        (
            "http { aio threads; }\n",
            '"aio threads" is unsupported on this platform',
            1,
        ),
        ("server { }\n", '"server" directive is not allowed here', 1),
        ("http { listen 80; }\n", '"listen" directive is not allowed here', 1),
        (
            "http { server { location / {\n server_name x; } } }\n",
            '"server_name" directive is not allowed here',
            2,
        ),
        (
            "http { server { variables_hash_max_size 10; } }\n",
            '"variables_hash_max_size" directive is not allowed here',
            1,
        ),
        (
            "http { server {\n large_client_header_buffers 4 256;\n} }\n",
            'the "large_client_header_buffers" size must be equal to or '
            'greater than "connection_pool_size"',
            3,
        ),
        (
            "http { server {\n client_body_buffer_size 0; } }\n",
            'the "client_body_buffer_size" must be greater than 0',
            2,
        ),
        (
            "http { server {\n client_header_buffer_size 0; } }\n",
            'the "client_header_buffer_size" must be greater than 0',
            2,
        ),
        (
            "http { upstream u { server 127.0.0.1;\n"
            " keepalive 144115188075855873; } }\n",
            'invalid value "144115188075855873" in "keepalive" directive',
            2,
        ),
        (
            "http { server { location / { root /a;\n alias /b; } } }\n",
            '"alias" directive is duplicate, "root" directive was specified '
            "earlier",
            2,
        ),
        (
            "http { server { location /a { limit_except GET {\n"
            " sendfile on; } } } }\n",
            '"sendfile" directive is not allowed here',
            2,
        ),
    ],
)
def test_refused(run_tarvo, prefix, text, message, line):
    r = check(run_tarvo, prefix, text)

    assert r.returncode == 1
    # the events block takes the first line
    where = f"{conf_name(prefix)}:{line + 1}"
    assert f"vesk: [emerg] {message} in {where}" in lines(r.stderr), r.stderr
    assert lines(r.stderr)[-1] == (
        f"vesk: configuration file {conf_name(prefix)} test failed"
    )


@pytest.mark.parametrize(
    "args, message",
    [
        ("valid=abc 127.0.0.1", "invalid parameter: valid=abc"),
        ("127.0.0.1 ipv6=maybe", "invalid parameter: ipv6=maybe"),
        ("127.0.0.1 ipv4=off ipv6=off", '"ipv4" and "ipv6" cannot both be "off"'),
        ("127.0.0.1:99999", 'invalid port in resolver "127.0.0.1:99999"'),
        ("valid=30s ipv6=off", "no name servers defined"),
        ("127.0.0.1;\n resolver 127.0.0.2", '"resolver" directive is duplicate'),
    ],
)
def test_resolver_refused(run_tarvo, prefix, args, message):
    r = check(run_tarvo, prefix, f"http {{ server {{\n resolver {args};\n}} }}\n")

    assert r.returncode == 1
    assert any(
        l.startswith(f"vesk: [emerg] {message} in {conf_name(prefix)}:")
        for l in lines(r.stderr)
    ), r.stderr


def test_resolver_accepted_at_every_level(run_tarvo, prefix):
    r = check(
        run_tarvo,
        prefix,
        "http {\n resolver 127.0.0.1 [::1]:5353 valid=30s ipv6=off;\n"
        " server { resolver 127.0.0.2:53;\n"
        "  location / { resolver 127.0.0.3 ipv4=off; }\n"
        "  location /a { } } }\n",
    )

    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize(
    "text, warning",
    [
        ("http {\n send_lowat 10;\n}\n", '"send_lowat" is not supported, ignored'),
        (
            "http { types {\n text/html html;\n text/plain html;\n} }\n",
            'duplicate extension "html", content type: "text/plain", '
            'previous content type: "text/html"',
        ),
    ],
)
def test_accepted_with_a_warning(run_tarvo, prefix, text, warning):
    r = check(run_tarvo, prefix, text)

    assert r.returncode == 0, r.stderr
    found = [l for l in lines(r.stderr) if l.startswith("vesk: [warn] ")]
    assert len(found) == 1, r.stderr
    assert found[0].startswith(f"vesk: [warn] {warning} in {conf_name(prefix)}:")


def test_every_core_directive_is_accepted_in_its_contexts(run_tarvo, prefix):
    (prefix / "conf" / "mime.types").write_text(
        "types {\n text/html html htm;\n image/png png;\n}\n"
    )
    text = """http {
    include mime.types;
    default_type application/octet-stream;
    variables_hash_max_size 2048;
    variables_hash_bucket_size 128;
    server_names_hash_max_size 1024;
    server_names_hash_bucket_size 128;
    connection_pool_size 1024;
    request_pool_size 8k;
    client_header_timeout 10s;
    client_header_buffer_size 2k;
    large_client_header_buffers 8 16k;
    max_headers 50;
    ignore_invalid_headers off;
    merge_slashes off;
    underscores_in_headers on;
    types_hash_max_size 2048;
    types_hash_bucket_size 128;
    client_max_body_size 0;
    client_body_buffer_size 16k;
    client_body_timeout 30s;
    client_body_temp_path temp/body 1 2;
    client_body_in_file_only off;
    client_body_in_single_buffer on;
    sendfile on;
    sendfile_max_chunk 1m;
    subrequest_output_buffer_size 8k;
    aio off;
    aio_write off;
    read_ahead 0;
    directio off;
    directio_alignment 4k;
    tcp_nopush on;
    tcp_nodelay off;
    send_timeout 30s;
    postpone_output 0;
    limit_rate 100k;
    limit_rate_after 1m;
    keepalive_time 30m;
    keepalive_timeout 30s 20;
    keepalive_min_timeout 1s;
    keepalive_requests 100;
    keepalive_disable msie6 safari;
    satisfy any;
    auth_delay 1s;
    lingering_close always;
    lingering_time 10s;
    lingering_timeout 1s;
    reset_timedout_connection on;
    absolute_redirect off;
    server_name_in_redirect on;
    port_in_redirect off;
    msie_padding off;
    msie_refresh on;
    log_not_found off;
    log_subrequest on;
    recursive_error_pages on;
    server_tokens off;
    if_modified_since before;
    max_ranges 1;
    chunked_transfer_encoding off;
    etag off;
    early_hints $http_x_early;
    post_action /done;
    error_log logs/http.log warn;
    open_file_cache off;
    open_file_cache_valid 30s;
    open_file_cache_min_uses 2;
    open_file_cache_errors on;
    open_file_cache_events on;
    resolver_timeout 5s;
    gzip_vary on;
    gzip_http_version 1.0;
    gzip_proxied expired no-cache any;
    gzip_disable msie6 "^Bot";
    client_body_early_read $http_x_early;
    root www/;
    server {
        listen 127.0.0.1:8080;
        server_name example.com *.example.com www.example.* ~^(?<sub>.+)\\.example\\.net$;
        location / {
            internal;
            limit_except GET POST { }
        }
        location = /exact { }
        location ^~ /static/ { alias www/static/; }
        location ~* \\.(png|gif)$ { root $sub; }
        location @named { }
        location $http_x_flag { }
    }
}
"""
    r = check(run_tarvo, prefix, text)

    assert r.returncode == 0, r.stderr
    assert not [l for l in lines(r.stderr) if "[emerg]" in l or "[warn]" in l]


@pytest.mark.parametrize(
    "value, message",
    [
        ("root /www/$nosuch;", 'unknown "nosuch" variable'),
        ("limit_rate $nosuch;", 'unknown "nosuch" variable'),
        ("early_hints $nosuch;", 'unknown "nosuch" variable'),
        ('root "/www/${abc";', 'the closing bracket in "abc" variable is missing'),
        ('limit_rate "10$";', "invalid variable name"),
    ],
)
def test_variables_in_values(run_tarvo, prefix, value, message):
    r = check(run_tarvo, prefix, "http { server { location / {\n"
              f" {value}\n}} }} }}\n")

    assert r.returncode == 1
    errors = [l for l in lines(r.stderr) if l.startswith("vesk: [emerg] ")]
    assert len(errors) == 1, r.stderr
    assert errors[0].startswith(f"vesk: [emerg] {message} in {conf_name(prefix)}:")
