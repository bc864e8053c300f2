#!/usr/bin/env bash
# The build nearest to Xcode's toolchain that this machine has: clang with LLVM's libc++
# (build-libcxx/), warnings as errors. It builds the shared code, every macOS half against the
# stand-in of Apple's interfaces, the tools, every unit test and the benchmarks' code, so that
# nothing outside what Apple's library provides comes back unseen (std::jthread, the decimal
# std::from_chars). Run the macOS tests of it with: build-libcxx/tests/unidad_macos
set -euo pipefail
cd "$(dirname "$0")/.."
version=19
lanzador=()
command -v ccache >/dev/null && lanzador=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B build-libcxx -DCMAKE_C_COMPILER="clang-$version" -DCMAKE_CXX_COMPILER="clang++-$version" \
  -DKESP_LIBCXX=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g0 -DKESP_WERROR=ON "${lanzador[@]}" >/dev/null
herramientas=()
for t in tools/*.cpp; do herramientas+=(--target "$(basename "$t" .cpp)"); done
cmake --build build-libcxx -j"$(nproc)" --target kesp-captura-simulado unidades benchs "${herramientas[@]}"
