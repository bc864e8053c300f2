#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; then the sanitizer build and its
# unit tests. Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/instalar.sh
scripts/construir.sh
(cd build && ctest --output-on-failure -j"$(nproc)" --timeout 600)

cmake -S . -B build-san -DCMAKE_BUILD_TYPE=Debug -DKESP_SANITIZE=ON -DKESP_BENCH=OFF >/dev/null
cmake --build build-san -j"$(nproc)"
(cd build-san && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j"$(nproc)" -L unidad --timeout 600)

if [ -x scripts/fuzz.sh ]; then scripts/fuzz.sh "${KESP_FUZZ_SEGUNDOS:-60}"; fi
