#!/bin/sh
# Installs what the tests need, builds with the sanitizers and runs every test.
set -e
cd "$(dirname "$0")"
sh tools/deps.sh cmake ninja-build g++ pkg-config ccache libssl-dev libpcre2-dev \
    zlib1g-dev libluajit2-5.1-dev libgtest-dev googletest python3 python3-pytest \
    curl procps
sh tools/deps.sh apache2-utils openssl dnsmasq-base nghttp2-client strace python3-h2 memcached
sh tools/deps.sh ncat
cmake -S . -B out/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARVO_SANITIZE=ON \
    -DTARVO_WERROR=ON >/dev/null
cmake --build out/asan
cd out/asan
ctest -j "$(nproc)" --output-on-failure --timeout 900
