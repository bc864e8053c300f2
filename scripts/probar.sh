#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; then the unit tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer, the unit tests of the threaded modules (control
# channel, engine, capture, the mixer's input) under ThreadSanitizer, the macOS tests built with
# clang and LLVM's libc++ (as Xcode builds), and the fuzzers. Warnings are errors throughout. On macOS: scripts/probar-macos.sh.
# Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(uname -s)" = Darwin ]; then exec scripts/probar-macos.sh; fi
scripts/instalar.sh
shellcheck scripts/*.sh bench/*.sh .ci/run
scripts/construir.sh

# The sanitizer builds run meanwhile on what the tests leave idle: most tests wait for audio in
# real time. Idle priority for processor and disk, so they never take what a test wants.
prioridad=(nice -n 19)
chrt --idle 0 true 2>/dev/null && prioridad=(chrt --idle 0)
command -v ionice >/dev/null && prioridad=(ionice -c 3 "${prioridad[@]}")
# The libc++ build after them, timed: it is what CI adds to stay buildable with Apple's library.
# shellcheck disable=SC2016  # expanded by the inner shell
"${prioridad[@]}" bash -c 'scripts/construir-sanitizados.sh && inicio=$SECONDS && scripts/construir-libcxx.sh &&
  echo "libc++: $((SECONDS - inicio)) s"' >build/sanitizados.log 2>&1 &
constructor=$!
# The TypeScript client's tests meanwhile too: its recorders mostly wait for audio in real time.
nice -n 5 scripts/probar-ts.sh >build/ts.log 2>&1 &
cliente_ts=$!
trap 'kill "$constructor" "$cliente_ts" 2>/dev/null || true' EXIT
(cd build && ctest --output-on-failure -j"$(nproc)" --timeout 600)
if ! wait "$cliente_ts"; then
  tail -n 120 build/ts.log
  echo "fallaron las pruebas del cliente TypeScript (build/ts.log)" >&2
  exit 1
fi
grep -E '^# (tests|pass|fail)' build/ts.log || true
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

grep '^libc++: ' build/sanitizados.log
echo "libc++: unidad_macos"
build-libcxx/tests/unidad_macos --gtest_brief=1

for t in unidad_control unidad_motor unidad_fuentes unidad_mezclador; do
  echo "tsan: $t"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build-tsan/tests/"$t" --gtest_brief=1
done

if [ -x scripts/fuzz.sh ]; then scripts/fuzz.sh "${KESP_FUZZ_SEGUNDOS:-60}"; fi
