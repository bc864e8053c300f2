#!/usr/bin/env bash
# Builds the fuzz targets (libFuzzer, with AddressSanitizer and UndefinedBehaviorSanitizer) into
# build-fuzz/ with clang++, and runs each for $1 seconds (60 by default). Exits non-zero when a
# target finds a crash; the input that caused it stays in build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
segundos="${1:-60}"
cxx="${KESP_FUZZ_CXX:-clang++}"
salida=build-fuzz
mkdir -p "$salida"

# tests/fuzz/compat stands in for <expected>, which clang 14 cannot use from libstdc++ 12.
banderas=(-std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
          -isystem tests/fuzz/compat -Isrc -Wall -Wextra)
comunes=(src/comun/error.cpp src/comun/utf8.cpp)
declare -A fuentes=(
  [diario]="src/diario/lector_json.cpp src/diario/leer.cpp src/diario/escribir.cpp src/disco/leer.cpp
            src/disco/atomico.cpp src/disco/sincronizar-linux.cpp"
  [escaneo]="src/escritor/escaneo.cpp src/webm/lector.cpp"
)
objetivos=(diario escaneo)

for t in "${objetivos[@]}"; do
  echo "fuzz: compilando $t"
  # shellcheck disable=SC2086
  "$cxx" "${banderas[@]}" "tests/fuzz/${t}_fuzz.cpp" ${fuentes[$t]} "${comunes[@]}" \
    $(pkg-config --libs fmt) -o "$salida/${t}_fuzz"
done

for t in "${objetivos[@]}"; do
  corpus="$salida/corpus-$t"
  mkdir -p "$corpus"
  cp -n tests/fuzz/semillas/"$t"/* "$corpus"/ 2>/dev/null || true
  echo "fuzz: $t durante $segundos s"
  if ! (cd "$salida" && "./${t}_fuzz" -max_total_time="$segundos" -max_len=8192 -timeout=10 \
          -dict="../tests/fuzz/$t.dict" -print_final_stats=1 "corpus-$t" > "$t.log" 2>&1); then
    tail -n 60 "$salida/$t.log"
    echo "fuzz: $t encontró un fallo (entrada en $salida/)"
    exit 1
  fi
  grep -E '^(Done|stat::(number_of_executed_units|new_units_added|peak_rss_mb))' "$salida/$t.log" || true
done
