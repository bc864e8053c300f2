#!/usr/bin/env bash
# The recorder's costs side by side, in one run, on binaries already built (nothing is built here):
#   1. CPU per second of audio of "grabar" with both simulated sources (its own "cpuMs" between
#      two snapshots), beside (a) bench_motor generating the same two codes, mixing them as the
#      engine does and encoding with bare libopus at the same settings, and (b) ffmpeg encoding
#      that very mix from a file to WebM/Opus at 48 kbit/s CBR, and (c) the rhythm alone: threads
#      that sleep and wake as a recording's sources, engine and termination watch do, making no
#      audio — where a wake-up is dear (a virtual machine) that alone can outweigh the encoding;
#   2. its memory after that run: VmRSS and the snapshot's "memoriaPrivada";
#   3. the round trip of "estado" with 50 clients connected (bench_motor BM_EstadoGrabando), beside
#      the same three thread hand-offs doing no work (BM_TresSaltos), this machine's floor;
#   4. with --carga only (5 minutes): the frame clock while busy loops saturate the other cores —
#      no "paron" gap and no "espera agotada" may appear in motor.log.
#
# Usage: bench/motor.sh [--build DIR] [--segundos N] [--sin-ida-y-vuelta] [--carga [--minutos M]]
set -euo pipefail

build=build
segundos=60
ida_y_vuelta=1
carga=0
minutos=5
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift ;;
    --segundos) segundos=$2; shift ;;
    --sin-ida-y-vuelta) ida_y_vuelta=0 ;;
    --carga) carga=1 ;;
    --minutos) minutos=$2; shift ;;
    *) echo "uso: $0 [--build DIR] [--segundos N] [--sin-ida-y-vuelta] [--carga [--minutos M]]" >&2; exit 2 ;;
  esac
  shift
done

programa=$build/kesp-captura
cliente=$build/kesp-cliente
banco=$build/bench/bench_motor
# shellcheck source=bench/comun.sh
source "$(dirname "$0")/comun.sh"
requerir "$programa" "$cliente" "$banco" ffmpeg jq /usr/bin/time

export KESPKESP_SECRETO=secreto-de-la-medida-0123456789
empezar kesp-bench-motor


# Starts "grabar" in $1 under /usr/bin/time (its rusage lands in $1.time), waits for its channel
# and keeps a shell connected that logs every event to $1.eventos. Sets $grabador (time's pid).
grabar() {
  local carpeta=$1 duracion=$2
  /usr/bin/time -f '%U %S %M' -o "$carpeta.time" \
    "$programa" grabar --carpeta "$carpeta" --fuente simulada --reunion bench --audio-del-equipo &
  grabador=$!
  hijos+=("$grabador")
  for _ in $(seq 1000); do [ -f "$carpeta/canal.json" ] && break; sleep 0.01; done
  [ -f "$carpeta/canal.json" ] || { echo "grabar no abrió su canal" >&2; exit 1; }
  "$cliente" "$carpeta" --durante "$duracion" >"$carpeta.eventos" 2>/dev/null &
  hijos+=("$!")
}

echo "== 1. CPU por segundo de audio, ${segundos} s, la misma señal =="
"$banco" --mezcla="$tmp/mezcla.f32" --segundos="$segundos" >"$tmp/suelo.json"
cpu_a=$(jq -r .cpuMs "$tmp/suelo.json")

/usr/bin/time -f '%U %S' -o "$tmp/ffmpeg.time" \
  ffmpeg -nostdin -v error -f f32le -ar 48000 -ac 1 -i "$tmp/mezcla.f32" \
  -c:a libopus -b:a 48k -vbr off -application audio -frame_duration 20 -y "$tmp/mezcla.webm"
cpu_b=$(awk '{ printf "%.0f", ($1 + $2) * 1000 }' "$tmp/ffmpeg.time")

# (c) The rhythm alone: threads that sleep and wake as a recording's do, making no audio.
"$banco" --despertares --segundos="$segundos" >"$tmp/ritmo.json"
cpu_r=$(jq -r .cpuMs "$tmp/ritmo.json")

g=$tmp/grabacion
grabar "$g" $((segundos + 30))
sleep 2  # start-up done, inputs primed
medir_grabacion "$g" "$segundos"
parar "$g"
read -r u s maxrss_kb <"$g.time"
privada=$(jq .datos.recursos.memoriaPrivada <<<"$despues")
por_s() { calc "$1 * 1000 / $2"; }

printf '%-58s %9s %14s\n' "" "CPU ms" "ms por s audio"
printf '%-58s %9.0f %14s\n' "(a) codigo + mezcla + libopus (bench_motor, ${segundos} s)" "$cpu_a" "$(por_s "$cpu_a" $((segundos * 1000)))"
printf '%-58s %9.0f %14s\n' "(b) ffmpeg f32 -> WebM/Opus 48k CBR (${segundos} s)" "$cpu_b" "$(por_s "$cpu_b" $((segundos * 1000)))"
printf '%-58s %9.0f %14s\n' "(c) el ritmo: 2 x 10 ms, 20 ms, 50 ms, sin audio (${segundos} s)" "$cpu_r" "$(por_s "$cpu_r" $((segundos * 1000)))"
printf '%-58s %9.0f %14s\n' "grabar, cpuMs entre instantáneas ($((audio_ms / 1000)) s de audio)" "$cpu_g" "$(por_s "$cpu_g" "$audio_ms")"
r_a=$(calc "($cpu_g * 1000 / $audio_ms) / ($cpu_a * 1000 / ($segundos * 1000))")
r_b=$(calc "($cpu_g * 1000 / $audio_ms) / ($cpu_b * 1000 / ($segundos * 1000))")
echo "grabar / (a) = $r_a   (objetivo <= 1.5)"
echo "grabar / (b) = $r_b"
echo "grabar, proceso entero (rusage del hijo, arranque y sellado incluidos): $(calc "($u + $s) * 1000") ms"
echo "grabar por hilo (/proc, resolución de 1/$(getconf CLK_TCK) s):"
comparar_hilos "$tmp/hilos.antes" "$tmp/hilos.despues" "$(calc "$t1 - $t0")" | sort -k2 -n -r | tee "$tmp/hilos.txt"
rit=$(calc "$cpu_r * 1000 / ($segundos * 1000)")
echo "(c) el ritmo solo: $rit ms/s; grabar - (c) = $(calc "$cpu_g * 1000 / $audio_ms - $rit") ms/s = $(calc "($cpu_g * 1000 / $audio_ms - $rit) / ($cpu_a * 1000 / ($segundos * 1000))") x (a)"
echo "grabar / ((a) + (c)) = $(calc "($cpu_g * 1000 / $audio_ms) / (($cpu_a + $cpu_r) * 1000 / ($segundos * 1000))")"

echo
echo "== 2. Memoria tras ${segundos} s de grabación =="
echo "VmRSS $(calc "$rss_kb / 1024") MiB (objetivo <= 10 MB); memoriaPrivada $(calc "$privada / 1048576") MiB; pico de RSS $(calc "$maxrss_kb / 1024") MiB"

if [ "$ida_y_vuelta" = 1 ]; then
  echo
  echo "== 3. Ida y vuelta de \"estado\" durante la grabación (0 y 50 clientes más) =="
  "$banco" --benchmark_filter='BM_EstadoGrabando|BM_TresSaltos' --benchmark_format=json --benchmark_out="$tmp/rtt.json" \
    --benchmark_out_format=json >/dev/null
  jq -r '.benchmarks[] | "\(.name): p50 \(.p50_us | floor) us, p99 \(.p99_us | floor) us, max \(.max_us | floor) us" + (if .eventos_por_cliente then ", eventos por cliente \(.eventos_por_cliente | floor)" else "" end)' "$tmp/rtt.json"
  echo "(objetivo: p99 < 2000 us con 50 clientes; BM_TresSaltos: los mismos tres saltos entre hilos sin trabajo, el suelo de esta máquina)"
fi

if [ "$carga" = 1 ]; then
  echo
  ocupar_nucleos >"$tmp/ocupados"
  echo "== 4. Reloj de tramas bajo carga: ${minutos} min, $(cat "$tmp/ocupados") bucle(s) ocupado(s) =="
  c=$tmp/carga
  grabar "$c" $((minutos * 60 + 30))
  sleep $((minutos * 60))
  final=$(pedir "$c" estado)
  parar "$c"
  revisar_reloj "$c" "$final"
fi
