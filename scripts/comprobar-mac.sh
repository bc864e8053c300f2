#!/usr/bin/env bash
# The first run on a real Mac, in one command. Builds the recorder, reports what this machine
# offers (system, capabilities, permissions, devices, the Info.plist in the executable), then
# records 20 s with the microphone and the computer's audio while the computer audio's test code
# plays through the default output (afplay), and reports what "codigo" finds in the recording,
# whether the sleep-prevention assertion was held, whether the tap and the aggregate are gone
# afterwards, and the run log. Paste build/comprobar-mac.txt back.
#
# The first recording makes macOS ask for the microphone and for the computer's audio: answer,
# then run it again. --sin-permisos stops before recording (for machines where nobody can answer,
# such as CI).
set -euo pipefail
cd "$(dirname "$0")/.."
grabar=1
[ "${1:-}" = "--sin-permisos" ] && grabar=0
segundos=20

[ "$(uname -s)" = Darwin ] || { echo "esto es para un Mac" >&2; exit 2; }
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESP_WERROR=ON >/dev/null
cmake --build build -j"$(sysctl -n hw.ncpu)" --target kesp-captura kesp-cliente kesp-tono
k=build/kesp-captura
informe=build/comprobar-mac.txt
trabajo=$(mktemp -d)
trap 'rm -rf "$trabajo"' EXIT

paso() { printf '\n== %s\n' "$1"; }
# Our devices and objects in the system's audio list: none may be left.
restos() { system_profiler SPAudioDataType 2>/dev/null | grep -ci 'kesp' || true; }

{
  paso "sistema"
  sw_vers
  uname -m
  xcrun clang++ --version | head -n 1
  paso "versión, capacidades, permisos, dispositivos"
  "$k" --version
  "$k" capacidades
  "$k" permisos
  "$k" dispositivos
  paso "Info.plist dentro del ejecutable"
  launchctl plist "__TEXT,__info_plist" "$k" 2>&1 || otool -s __TEXT __info_plist "$k"
  paso "objetos KESP en la lista de audio antes de grabar"
  restos
} 2>&1 | tee "$informe"

if [ "$grabar" -eq 0 ]; then
  echo "(sin grabar: --sin-permisos)" | tee -a "$informe"
  exit 0
fi

{
  paso "grabación de $segundos s con micrófono y audio del equipo, sonando el código de prueba"
  command -v ffmpeg >/dev/null || brew install ffmpeg
  build/kesp-tono "$trabajo/codigo.wav" "$((segundos - 4))"
  KESPKESP_SECRETO=$(openssl rand -hex 16)
  export KESPKESP_SECRETO
  carpeta="$trabajo/grabacion"
  "$k" grabar --carpeta "$carpeta" --reunion comprobacion --audio-del-equipo &
  grabador=$!
  sleep 2
  afplay "$trabajo/codigo.wav" &
  reproductor=$!
  sleep 3
  paso "aserción contra el reposo mientras graba"
  pmset -g assertions | grep -i 'kesp' || echo "NINGUNA aserción KESP"
  paso "objetos KESP en la lista de audio mientras graba (privados: 0 esperado)"
  restos
  sleep "$((segundos - 5))"
  wait "$reproductor" || true
  build/kesp-cliente "$carpeta" parar || kill -TERM "$grabador"
  estado=0
  wait "$grabador" || estado=$?
  echo "salida de grabar: $estado"
  paso "aserción contra el reposo después (ninguna esperada)"
  pmset -g assertions | grep -i 'kesp' || echo "ninguna"
  paso "objetos KESP en la lista de audio después (0 esperado)"
  restos
  paso "código de prueba en la grabación"
  for parte in "$carpeta"/p*; do
    [ -d "$parte" ] || continue
    printf '%s\n' "$parte"/*.webm | sort -V | xargs cat >"$trabajo/parte.webm"
    ffmpeg -v error -y -i "$trabajo/parte.webm" -f f32le -ac 1 -ar 48000 "$trabajo/parte.f32"
    echo "$(basename "$parte"): $("$k" codigo --carpeta "$trabajo/parte.f32")"
  done
  paso "motor.log"
  cat "$carpeta/motor.log"
} 2>&1 | tee -a "$informe"
echo
echo "informe: $informe"
