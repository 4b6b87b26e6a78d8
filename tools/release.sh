#!/bin/sh
# Builds the optimised tarvo and Updater in out/release with profile
# feedback. An instrumented tarvo (out/profile-gen) runs a short training
# (tools/profile-train.sh, about 15 s); out/release is compiled with the
# counts it left in out/profile, and with link-time optimisation: the
# request path crosses many small functions in many files, and the linker
# inlines and lays them out together. The training runs again, and
# out/release is rebuilt whole, only when the instrumented binary has changed.
# usage: tools/release.sh   (h2load, openssl and python3 on the PATH)
set -e
cd "$(dirname "$0")/.."
gen=out/profile-gen
prof="$PWD/out/profile"

cmake -S . -B "$gen" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARVO_TESTS=OFF -DTARVO_PROFILE=generate -DTARVO_PROFILE_DIR="$prof" \
    >/dev/null
cmake --build "$gen" --target tarvo
trained=""
if [ ! -e "$prof/trained" ] || [ "$gen/tarvo" -nt "$prof/trained" ]; then
    rm -rf "$prof"
    mkdir -p "$prof"
    echo "training the profile"
    if sh tools/profile-train.sh "$PWD/$gen/tarvo"; then
        touch "$prof/trained"
    else
        # the binary is still built, as without profile feedback
        echo "release.sh: the profile training failed; building without" \
            "profile feedback" >&2
        rm -rf "$prof"
        mkdir -p "$prof"
    fi
    trained=yes
fi

cmake -S . -B out/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARVO_TESTS=OFF -DTARVO_PROFILE=use -DTARVO_PROFILE_DIR="$prof" \
    -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON >/dev/null
if [ -n "$trained" ]; then
    cmake --build out/release --target clean
fi
cmake --build out/release --target tarvo Updater
