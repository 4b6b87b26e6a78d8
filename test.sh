#!/bin/sh
# Installs what the tests need, builds with the sanitizers and runs every test.
#
# Every program and Python module a test calls comes from a package named
# here (or one that every Debian 12 machine has): a test never skips for a
# missing tool, it fails and names the package.
set -e
cd "$(dirname "$0")"
# unattended runs (CI) may come without a standard input
exec </dev/null
sh tools/deps.sh cmake ninja-build g++ pkg-config pkgconf ccache libssl-dev libpcre2-dev \
    zlib1g-dev libluajit2-5.1-dev libgtest-dev googletest python3 python3-pytest \
    curl procps
# the tests' peers and tools
sh tools/deps.sh apache2-utils openssl gzip gnutls-bin nghttp2-client \
    nghttp2-server python3-h2 python3-hpack strace memcached dnsmasq-base \
    php-fpm php8.2-fpm php8.2-cli uwsgi uwsgi-core uwsgi-plugin-python3 \
    python3-grpcio socat ncat lighttpd util-linux ffmpeg libc-bin
cmake -S . -B out/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARVO_SANITIZE=ON \
    -DTARVO_WERROR=ON >/dev/null
cmake --build out/asan
cd out/asan
ctest -j "$(nproc)" --output-on-failure --timeout 900
