#!/bin/sh
# Builds the optimised binary and runs tarvo in the foreground on this
# repository as its prefix: html/ is served on http://127.0.0.1:8080/ until
# Ctrl-C (or "out/release/tarvo -p $PWD/ -s quit" from another shell).
set -e
cd "$(dirname "$0")"
# nghttp2-client, openssl and python3 run the build's profile training
sh tools/deps.sh cmake ninja-build g++ pkg-config ccache libssl-dev libpcre2-dev \
    zlib1g-dev libluajit2-5.1-dev libgtest-dev nghttp2-client openssl python3
sh tools/release.sh
mkdir -p logs temp
out/release/tarvo -p "$PWD/" -t -q
exec out/release/tarvo -p "$PWD/"
