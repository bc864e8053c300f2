#!/usr/bin/env bash
# Builds into build/ (the program ends up at build/kesp-captura), warnings as errors: every
# target, or only the targets named (scripts/construir.sh kesp-captura kesp-cliente).
set -euo pipefail
cd "$(dirname "$0")/.."
lanzador=()
command -v ccache >/dev/null && lanzador=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESP_WERROR=ON "${lanzador[@]}" >/dev/null
objetivos=()
for t in "$@"; do objetivos+=(--target "$t"); done
cmake --build build -j"$(nproc)" "${objetivos[@]}"
