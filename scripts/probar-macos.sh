#!/usr/bin/env bash
# The tests on a Mac, with Xcode's tools (clang and Apple's libc++): installs what is missing with
# Homebrew, builds everything with warnings as errors, and runs every test that can run on macOS.
# The stand-in of Apple's interfaces (tests/macos) is for Linux only: here the real system answers.
# scripts/probar.sh calls this on macOS.
set -euo pipefail
cd "$(dirname "$0")/.."

xcode-select -p >/dev/null || { echo "hacen falta las herramientas de Xcode: xcode-select --install" >&2; exit 1; }
command -v brew >/dev/null || { echo "hace falta Homebrew (https://brew.sh)" >&2; exit 1; }
paquetes=(cmake pkg-config opus fmt nlohmann-json googletest google-benchmark ffmpeg jq)
faltan=()
for p in "${paquetes[@]}"; do brew list --versions "$p" >/dev/null 2>&1 || faltan+=("$p"); done
if [ ${#faltan[@]} -gt 0 ]; then brew install "${faltan[@]}"; fi

echo "== $(sw_vers -productName) $(sw_vers -productVersion) $(uname -m), $(xcrun clang++ --version | head -n 1)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESP_WERROR=ON >/dev/null
cmake --build build -j"$(sysctl -n hw.ncpu)"
(cd build && ctest --output-on-failure -j"$(sysctl -n hw.ncpu)" --timeout 600)
