#!/usr/bin/env bash
# Installs what is missing, builds, and records a ~20 s meeting with the simulated sources,
# steered over the control channel the way a shell would: pause, resume, rotate, stop. Then it
# shows the folder, its chunks, the test code found in the decoded audio of each part, and a
# picture of the recording (kesp-dibujo).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/instalar.sh
scripts/construir.sh kesp-captura kesp-cliente kesp-dibujo  # only what the demo runs

k=build/kesp-captura
cliente=build/kesp-cliente
trabajo=$(mktemp -d)
carpeta="$trabajo/grabacion"
# A fresh secret for this run only; the recorder never prints or stores it.
KESPKESP_SECRETO=$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')
export KESPKESP_SECRETO

paso() { printf '\n== %s\n' "$*"; }

paso "$k --version: $("$k" --version)"
paso "capacidades: $("$k" capacidades --fuente simulada)"

paso "grabar en $carpeta (micrófono y audio del equipo simulados)"
"$k" grabar --carpeta "$carpeta" --reunion demo --fuente simulada --audio-del-equipo &
grabador=$!
for _ in $(seq 100); do [ -f "$carpeta/canal.json" ] && break; sleep 0.1; done

# Follow the events in the background (levels left out: ten a second).
"$cliente" "$carpeta" --seguir > "$trabajo/eventos.jsonl" &
seguidor=$!

orden() { sleep "$1"; shift; echo "-> $*"; "$cliente" "$carpeta" "$@" | grep -v '"evento":"medida"' | cut -c1-220; }
orden 5 pausar
orden 3 reanudar
orden 5 rotar
orden 6 parar
wait "$grabador" && echo "grabar terminó con estado $?"
kill "$seguidor" 2>/dev/null || true
wait "$seguidor" 2>/dev/null || true

paso "eventos vistos por la carcasa (sin medida)"
grep -v '"evento":"medida"' "$trabajo/eventos.jsonl" | cut -c1-220 || true
echo "medida: $(grep -c '"evento":"medida"' "$trabajo/eventos.jsonl") eventos"

paso "carpeta"
ls -l "$carpeta" "$carpeta"/p*
paso "captura.json"
cat "$carpeta/captura.json"; echo
paso "motor.log"
cat "$carpeta/motor.log"

for parte in "$carpeta"/p*; do
  paso "código de prueba en $(basename "$parte") (segundo y posición en ms del audio decodificado)"
  printf '%s\n' "$parte"/*.webm | sort -V | xargs cat > "$trabajo/parte.webm"
  ffmpeg -v error -y -i "$trabajo/parte.webm" -f f32le -ac 1 -ar 48000 "$trabajo/parte.f32"
  "$k" codigo --carpeta "$trabajo/parte.f32"
done
dibujo="${TMPDIR:-/tmp}/kesp-demo.svg"
build/kesp-dibujo "$carpeta" -o "$dibujo"
paso "dibujo de la grabación: $dibujo (ábrelo en un navegador)"
rm -rf "$trabajo"
