#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; then the unit tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer, the unit tests of the threaded modules (control
# channel, engine) under ThreadSanitizer, and the fuzzers. Warnings are errors throughout.
# Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/instalar.sh
scripts/construir.sh
(cd build && ctest --output-on-failure -j"$(nproc)" --timeout 600)

lanzador=()
command -v ccache >/dev/null && lanzador=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

# Line tables only (-g1): sanitizer reports keep file and line, and the builds take less time.
cmake -S . -B build-san -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DKESP_SANITIZE=ON -DKESP_BENCH=OFF \
  -DKESP_WERROR=ON "${lanzador[@]}" >/dev/null
cmake --build build-san -j"$(nproc)" --target unidades
(cd build-san && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$PWD/../tests/lsan.supp" \
   UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j"$(nproc)" -L unidad --timeout 600)

# ThreadSanitizer: only the modules whose threads share state (connections, inbox, engine), to
# keep its build and run to a few minutes. The binaries run directly: the other unit tests are
# not built here.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DKESP_TSAN=ON -DKESP_BENCH=OFF \
  -DKESP_WERROR=ON "${lanzador[@]}" >/dev/null
cmake --build build-tsan -j"$(nproc)" --target unidad_control unidad_motor
for t in unidad_control unidad_motor; do
  echo "tsan: $t"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build-tsan/tests/"$t" --gtest_brief=1
done

if [ -x scripts/fuzz.sh ]; then scripts/fuzz.sh "${KESP_FUZZ_SEGUNDOS:-60}"; fi
