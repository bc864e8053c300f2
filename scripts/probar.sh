#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; then the unit tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer, the unit tests of the threaded modules (control
# channel, engine) under ThreadSanitizer, and the fuzzers. Warnings are errors throughout.
# Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/instalar.sh
scripts/construir.sh

# The sanitizer builds run meanwhile on what the tests leave idle: most tests wait for audio in
# real time. Idle priority for processor and disk, so they never take what a test wants.
prioridad=(nice -n 19)
chrt --idle 0 true 2>/dev/null && prioridad=(chrt --idle 0)
command -v ionice >/dev/null && prioridad=(ionice -c 3 "${prioridad[@]}")
"${prioridad[@]}" scripts/construir-sanitizados.sh >build/sanitizados.log 2>&1 &
constructor=$!
trap 'kill "$constructor" 2>/dev/null || true' EXIT
(cd build && ctest --output-on-failure -j"$(nproc)" --timeout 600)
scripts/probar-paquete.sh  # the Debian package of this build: installed, run, read, purged
if ! wait "$constructor"; then
  tail -n 80 build/sanitizados.log
  echo "fallaron las compilaciones con sanitizadores (build/sanitizados.log)" >&2
  exit 1
fi
trap - EXIT

(cd build-san && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$PWD/../tests/lsan.supp" \
   UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j"$(nproc)" -L unidad --timeout 600)

for t in unidad_control unidad_motor unidad_fuentes; do
  echo "tsan: $t"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build-tsan/tests/"$t" --gtest_brief=1
done

if [ -x scripts/fuzz.sh ]; then scripts/fuzz.sh "${KESP_FUZZ_SEGUNDOS:-60}"; fi
