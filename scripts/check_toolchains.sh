#!/usr/bin/env bash
# Builds the core library with toolchains other than the main g++ build, to keep the
# code portable: `clang` compiles it with clang 16 and libc++, `arm64` cross-compiles
# it for ARM64 (no SSE2 there, so the plain C++ twins of the SSE2 paths are used);
# these two compile only. `arm64-run` runs the kernels' bit fingerprint
# (scripts/simd_fingerprint.cpp) built for x86-64 and, under qemu-aarch64-static
# (Debian's qemu-user-static), for ARM64, and fails unless both print the same hash.
# Usage: check_toolchains.sh clang|arm64|arm64-run ...
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
JOBS=${JOBS:-$(nproc)}

check_clang() {
  local build=${CLANG_BUILD:-build-clang}
  # libc++ 16 still keeps some C++20 ranges (views::join) behind -fexperimental-library.
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER=clang++-16 "-DCMAKE_CXX_FLAGS=-stdlib=libc++ -fexperimental-library" \
    -DVORNAK_BUILD_TESTS=OFF \
    -DPython_EXECUTABLE="$(command -v "$PYTHON")" -Dpybind11_DIR="$("$PYTHON" -m pybind11 --cmakedir)" >/dev/null
  cmake --build "$build" -j "$JOBS" --target vornak_core
  echo "toolchains: core library built with clang 16 and libc++"
}

check_arm64() {
  local out=${ARM64_BUILD:-build-arm64}
  # The header-only libraries come from the host's /usr/include, which cannot be put
  # on the cross compiler's path whole (its C library headers are the host's).
  mkdir -p "$out/include"
  for d in boost oneapi tbb fmt; do ln -sfn "/usr/include/$d" "$out/include/$d"; done
  local flags=(-std=c++23 -O2 -ffp-contract=off -fno-fast-math -Wall -Wextra -Wno-restrict -Wno-psabi
               -DBOOST_MATH_PROMOTE_DOUBLE_POLICY=false -DFMT_HEADER_ONLY
               -Icore/src -isystem /usr/include/eigen3 -isystem "$out/include")
  printf '%s\n' $(find core/src -name "*.cpp" | sort) |
    xargs -P "$JOBS" -I{} sh -c 'aarch64-linux-gnu-g++ "$@" -c {} -o "'"$out"'/$(echo {} | tr / _).o"' _ "${flags[@]}"
  echo "toolchains: core library cross-compiled for ARM64"
}

check_arm64_run() {
  local out=${ARM64_BUILD:-build-arm64}
  mkdir -p "$out/include"
  for d in boost oneapi tbb fmt; do ln -sfn "/usr/include/$d" "$out/include/$d"; done
  local flags=(-std=c++23 -O2 -ffp-contract=off -Wno-psabi -Icore/src -isystem /usr/include/eigen3
               -isystem "$out/include" scripts/simd_fingerprint.cpp core/src/base/random.cpp)
  g++ "${flags[@]}" -o "$out/fingerprint-x86_64"
  aarch64-linux-gnu-g++ -static "${flags[@]}" -o "$out/fingerprint-arm64"
  local native arm
  native=$("$out/fingerprint-x86_64")
  arm=$(qemu-aarch64-static "$out/fingerprint-arm64")
  echo "toolchains: kernel fingerprint $native on x86-64, $arm on ARM64"
  [ "$native" = "$arm" ]
}

for what in "$@"; do
  case "$what" in
    clang) check_clang ;;
    arm64) check_arm64 ;;
    arm64-run) check_arm64_run ;;
    *) echo "usage: $0 clang|arm64|arm64-run ..." >&2; exit 2 ;;
  esac
done
