#!/usr/bin/env bash
# Builds the fuzz targets (libFuzzer, with AddressSanitizer and UndefinedBehaviorSanitizer) into
# build-fuzz/ with clang++, and runs each for $1 seconds (60 by default), as many at once as there
# are processors. Exits non-zero when a target finds a crash; the input that caused it stays in
# build-fuzz/. Targets: the journal and chunk readers (files a crash leaves behind), the bytes
# a peer of the control channel sends before and after its hello, and the picture of any folder.
set -euo pipefail
cd "$(dirname "$0")/.."
segundos="${1:-60}"
cxx="${KESP_FUZZ_CXX:-clang++}"
salida=build-fuzz
mkdir -p "$salida"

# tests/fuzz/compat stands in for <expected>, which clang 14 cannot use from libstdc++ 12.
# shellcheck disable=SC2054  # commas inside one flag, not between elements
banderas=(-std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
          -isystem tests/fuzz/compat -Isrc -Wall -Wextra)
comunes=(src/comun/error.cpp src/comun/utf8.cpp)
declare -A fuentes=(
  [diario]="src/diario/lector_json.cpp src/diario/leer.cpp src/diario/escribir.cpp src/disco/leer.cpp
            src/disco/atomico.cpp src/disco/sincronizar-linux.cpp"
  [escaneo]="src/escritor/escaneo.cpp src/webm/lector.cpp"
  [saludo]="src/control/saludo.cpp"
  [peticiones]="src/control/lineas.cpp src/control/peticion.cpp src/comun/json.cpp"
  [dibujo]="src/dibujo/grabacion.cpp src/dibujo/lectura.cpp src/dibujo/niveles.cpp src/dibujo/plano.cpp
            src/dibujo/svg.cpp src/dibujo/xml.cpp src/escritor/carpeta.cpp src/escritor/escaneo.cpp
            src/escritor/nombres.cpp src/webm/lector.cpp src/diario/lector_json.cpp src/diario/leer.cpp
            src/diario/escribir.cpp src/disco/leer.cpp src/disco/atomico.cpp src/disco/sincronizar-linux.cpp
            src/disco/modificado-linux.cpp src/opus/decodificador.cpp src/control/publicado.cpp
            src/control/proceso-linux.cpp src/comun/json.cpp"
)
# Longest input of each: a journal or a chunk's start; a first line; several lines of a session,
# past the reader's 8 KiB buffer.
declare -A largos=([diario]=8192 [escaneo]=8192 [saludo]=8192 [peticiones]=20000 [dibujo]=65536)
# The picture of any folder keeps to a small memory: its target is held to less than the others.
declare -A memorias=([dibujo]=512)
declare -A bibliotecas=([dibujo]="$(pkg-config --cflags --libs opus)")
objetivos=(diario escaneo saludo peticiones dibujo)

for t in "${objetivos[@]}"; do
  echo "fuzz: compilando $t"
  # shellcheck disable=SC2086,SC2046  # the source lists and pkg-config's flags are split on purpose
  "$cxx" "${banderas[@]}" "tests/fuzz/${t}_fuzz.cpp" ${fuentes[$t]} "${comunes[@]}" \
    $(pkg-config --libs fmt) ${bibliotecas[$t]:-} -o "$salida/${t}_fuzz"
done

correr() {
  local t=$1 corpus="corpus-$1"
  mkdir -p "$salida/$corpus"
  cp -n tests/fuzz/semillas/"$t"/* "$salida/$corpus"/ 2>/dev/null || true
  (cd "$salida" && "./${t}_fuzz" -max_total_time="$segundos" -max_len="${largos[$t]}" -timeout=10 \
     -rss_limit_mb="${memorias[$t]:-2048}" -dict="../tests/fuzz/$t.dict" -print_final_stats=1 "$corpus" > "$t.log" 2>&1)
}

fallos=0
for ((i = 0; i < ${#objetivos[@]}; i += $(nproc))); do
  tanda=("${objetivos[@]:i:$(nproc)}")
  echo "fuzz: ${tanda[*]} durante $segundos s"
  declare -A pids=()
  for t in "${tanda[@]}"; do correr "$t" & pids[$t]=$!; done
  for t in "${tanda[@]}"; do
    if wait "${pids[$t]}"; then
      grep -E '^(Done|stat::(number_of_executed_units|new_units_added|peak_rss_mb))' "$salida/$t.log" | sed "s/^/$t: /" || true
    else
      tail -n 60 "$salida/$t.log"
      echo "fuzz: $t encontró un fallo (entrada en $salida/)"
      fallos=1
    fi
  done
  unset pids
done
exit "$fallos"
