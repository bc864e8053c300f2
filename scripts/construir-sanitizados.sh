#!/usr/bin/env bash
# The sanitizer builds of the tests: every unit test under AddressSanitizer +
# UndefinedBehaviorSanitizer (build-san/), and under ThreadSanitizer only the modules whose
# threads share state: connections, inbox, engine, capture, the mixer's input (build-tsan/). Line
# tables only (-g1): reports keep file and line, and the builds take less time. Warnings are errors.
set -euo pipefail
cd "$(dirname "$0")/.."
lanzador=()
command -v ccache >/dev/null && lanzador=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
comunes=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DKESP_BENCH=OFF -DKESP_WERROR=ON "${lanzador[@]}")
cmake -S . -B build-san -DKESP_SANITIZE=ON "${comunes[@]}" >/dev/null
cmake --build build-san -j"$(nproc)" --target unidades
cmake -S . -B build-tsan -DKESP_TSAN=ON "${comunes[@]}" >/dev/null
cmake --build build-tsan -j"$(nproc)" --target unidad_control unidad_motor unidad_fuentes unidad_mezclador
