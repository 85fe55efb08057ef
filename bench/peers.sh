#!/usr/bin/env bash
# Fetches and builds the peer SAW-tree program (bencwallace/pivot) that
# bench/pivot.py measures tarvel's pivot chains against, into a folder outside
# the repository (the peer is never part of it):
#
#     bench/peers.sh DIR          # or TARVEL_PEERS=DIR bench/peers.sh
#
# DIR/build-scalar/pivot is its scalar build, DIR/build-avx2/pivot the build
# with its 2D SIMD mode (AVX2); both in release mode. Needs git, CMake >= 3.19,
# a C++20 compiler, Boost >= 1.81 headers and graphviz's development files
# (libgvc, libcgraph, found with pkg-config), e.g. on Debian 12 (whose default Boost,
# libboost-dev, is 1.74):
#     apt-get install git cmake g++ libboost1.81-dev libgraphviz-dev pkg-config
# The peer's own tests are not built (a stand-in replaces its googletest
# download); CLI11 is cloned here at the commit the peer asks for, so that
# CMake itself downloads nothing. A second call reuses what is there.
set -euo pipefail

dir=${1:-${TARVEL_PEERS:-}}
if [[ -z "$dir" ]]; then
  echo "usage: bench/peers.sh DIR (or TARVEL_PEERS=DIR): where to fetch and build the peer" >&2
  exit 2
fi
repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
case "$dir/" in
  "$repo_root"/*)
    echo "bench/peers.sh: $dir is inside the repository; give a folder outside it" >&2
    exit 2
    ;;
esac

# The clone URLs can be overridden (PEER_URL, CLI11_URL) with local mirrors.
PEER_URL=${PEER_URL:-https://github.com/bencwallace/pivot.git}
PEER_COMMIT=a39c81ffba7a50e212e3d98a50efa92164659a06
CLI11_URL=${CLI11_URL:-https://github.com/CLIUtils/CLI11.git}
CLI11_COMMIT=ccd6801 # the tag the peer's CMakeLists.txt fetches

checkout() { # URL COMMIT FOLDER
  if [[ ! -d "$3/.git" ]]; then
    git clone --quiet "$1" "$3"
  fi
  git -C "$3" -c advice.detachedHead=false checkout --quiet "$2"
}

checkout "$PEER_URL" "$PEER_COMMIT" "$dir/pivot-src"
checkout "$CLI11_URL" "$CLI11_COMMIT" "$dir/cli11-src"

mkdir -p "$dir/gtest-shim"
cat >"$dir/gtest-shim/CMakeLists.txt" <<'EOF'
# Stand-in for the googletest download: the peer's tests are not built here.
cmake_minimum_required(VERSION 3.15)
project(gtest_shim CXX)
add_library(gtest_main_shim INTERFACE)
add_library(GTest::gtest_main ALIAS gtest_main_shim)
EOF

generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
for kind in scalar avx2; do
  avx=OFF
  [[ $kind == avx2 ]] && avx=ON
  cmake -S "$dir/pivot-src" -B "$dir/build-$kind" "${generator[@]}" \
    -DCMAKE_BUILD_TYPE=Release -DENABLE_AVX2=$avx \
    -DFETCHCONTENT_FULLY_DISCONNECTED=ON \
    -DFETCHCONTENT_SOURCE_DIR_CLI11_PROJ="$dir/cli11-src" \
    -DFETCHCONTENT_SOURCE_DIR_GOOGLETEST="$dir/gtest-shim" >"$dir/build-$kind.cfg.log"
  cmake --build "$dir/build-$kind" --target pivot_exec >"$dir/build-$kind.log"
  echo "built $dir/build-$kind/pivot"
done
