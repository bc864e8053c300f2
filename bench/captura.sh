#!/usr/bin/env bash
# Live capture from a real sound server, side by side in one run (nothing is built here):
#   1. "grabar --fuente sistema" with the microphone and the computer's audio, and at the same
#      time ffmpeg capturing the same two devices from the same server, mixing them and encoding
#      Opus 48 kbit/s CBR into WebM: CPU per second of audio of each, and their ratio (target:
#      the recorder at most half of ffmpeg), and what each costs beyond libopus alone (bench_motor's
#      BM_SoloOpus, the same settings, in the same run); wake-ups per second of every recorder
#      thread (target: 30 for the whole process), then again while a shell follows the events
#      (target: 40);
#   2. resident memory of both after that run (target for the recorder: 10 MB);
#   3. with --carga only (5 minutes): live capture while busy loops saturate the other cores —
#      frames that reach the encoder late or not at all ("espera agotada", "paron") must be none.
# The server is private to this script: a PulseAudio (default) or PipeWire with its PulseAudio
# server, a test microphone fed a 440 Hz tone in real time and a null output playing 1 kHz.
#
# Usage: bench/captura.sh [--build DIR] [--segundos N] [--servidor pulseaudio|pipewire] [--carga [--minutos M]]
set -euo pipefail

build=build
segundos=60
servidor=pulseaudio
carga=0
minutos=5
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift ;;
    --segundos) segundos=$2; shift ;;
    --servidor) servidor=$2; shift ;;
    --carga) carga=1 ;;
    --minutos) minutos=$2; shift ;;
    *) echo "uso: $0 [--build DIR] [--segundos N] [--servidor pulseaudio|pipewire] [--carga [--minutos M]]" >&2; exit 2 ;;
  esac
  shift
done

programa=$build/kesp-captura
cliente=$build/kesp-cliente
banco=$build/bench/bench_motor
# shellcheck source=bench/comun.sh
source "$(dirname "$0")/comun.sh"
requerir "$programa" "$cliente" "$banco" ffmpeg jq pactl pacat /usr/bin/time "$servidor"

export KESPKESP_SECRETO=secreto-de-la-medida-0123456789
empezar kesp-bench-captura

# --- The private server, its devices and their signals.
servidor_privado "$servidor"
pactl load-module module-null-sink sink_name=altavoz >/dev/null
if [ "$servidor" = pulseaudio ]; then
  pactl load-module module-pipe-source source_name=micro file="$tmp/micro.fifo" format=float32le rate=48000 channels=1 >/dev/null
  fondo ffmpeg -nostdin -v error -re -f lavfi -i "sine=frequency=440:sample_rate=48000" -f f32le -ac 1 -y "$tmp/micro.fifo"
else
  pactl load-module module-null-sink media.class=Audio/Source/Virtual sink_name=micro channel_map=mono >/dev/null
  ffmpeg -nostdin -v error -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$((segundos + minutos * 60 + 120))" \
    -c:a pcm_f32le -y "$tmp/micro.wav"
  fondo pw-cat --playback -P '{ node.autoconnect=false node.name=jugador-micro }' --channels 1 --channel-map MONO "$tmp/micro.wav"
  for _ in $(seq 50); do pw-link jugador-micro:output_MONO micro:input_MONO 2>/dev/null && break; sleep 0.1; done
fi
pactl set-default-sink altavoz
pactl set-default-source micro
ffmpeg -nostdin -v error -f lavfi -i "sine=frequency=1000:sample_rate=48000" -f f32le -ac 1 - 2>/dev/null |
  pacat --playback -d altavoz --format=float32le --rate=48000 --channels=1 --latency-msec=50 &
hijos+=("$!")
monitor=$(pactl list short sinks | awk '$2 == "altavoz" { print $2 ".monitor" }')

# Starts "grabar --fuente sistema" in $1 under /usr/bin/time; sets $grabador.
grabar() {
  local carpeta=$1
  /usr/bin/time -f '%U %S %M' -o "$carpeta.time" \
    "$programa" grabar --carpeta "$carpeta" --fuente sistema --reunion bench --audio-del-equipo &
  grabador=$!
  hijos+=("$grabador")
  for _ in $(seq 1000); do [ -f "$carpeta/canal.json" ] && break; sleep 0.01; done
  [ -f "$carpeta/canal.json" ] || { echo "grabar no abrió su canal" >&2; exit 1; }
}

echo "== 1. Captura en vivo ($servidor), ${segundos} s, grabar y ffmpeg a la vez =="
g=$tmp/grabacion
grabar "$g"
/usr/bin/time -f '%U %S %M' -o "$tmp/ffmpeg.time" \
  ffmpeg -nostdin -v error -f pulse -fragment_size 7680 -i micro -f pulse -fragment_size 7680 -i "$monitor" \
  -filter_complex "[0:a][1:a]amix=inputs=2,aformat=sample_rates=48000:channel_layouts=mono" \
  -c:a libopus -b:a 48k -vbr off -application audio -frame_duration 20 -t $((segundos + 2)) -y "$tmp/ffmpeg.webm" &
ffmpeg_pid=$!
hijos+=("$ffmpeg_pid")
sleep 2
medir_grabacion "$g" "$segundos"
wait "$ffmpeg_pid"

# The same recording while a shell follows its events (levels ten times a second).
"$cliente" "$g" --seguir >"$tmp/eventos.jsonl" 2>/dev/null &
seguidor=$!
hijos+=("$seguidor")
sleep 1
hilos "$pid" >"$tmp/hilos.carcasa.antes"
c0=$(date +%s.%N)
sleep "$(( (segundos + 1) / 2 ))"
hilos "$pid" >"$tmp/hilos.carcasa.despues"
c1=$(date +%s.%N)
kill "$seguidor" 2>/dev/null || true
wait "$seguidor" 2>/dev/null || true
medidas=$(grep -c '"evento":"medida"' "$tmp/eventos.jsonl" || true)
parar "$g"

read -r fu fs fmax_kb <"$tmp/ffmpeg.time"
cpu_f=$(calc "($fu + $fs) * 1000")
por_s_g=$(calc "$cpu_g * 1000 / $audio_ms")
por_s_f=$(calc "$cpu_f / ($segundos + 2)")
printf '%-52s %9s %14s\n' "" "CPU ms" "ms por s audio"
printf '%-52s %9.0f %14s\n' "grabar, cpuMs entre instantáneas ($((audio_ms / 1000)) s de audio)" "$cpu_g" "$por_s_g"
printf '%-52s %9.0f %14s\n' "ffmpeg pulse x2 -> amix -> Opus 48k CBR ($((segundos + 2)) s)" "$cpu_f" "$por_s_f"
echo "grabar / ffmpeg = $(calc "$por_s_g / $por_s_f")   (objetivo <= 0.5)"
# libopus at the same settings costs both the same: the distance is in what each does beside it.
opus_s=$("$banco" --benchmark_filter='^BM_SoloOpus/' --benchmark_format=json 2>/dev/null |
  jq '.benchmarks[0].cpu_time')
printf '%-52s %24s\n' "libopus solo, la misma mezcla y ajustes (bench_motor)" "$(calc "$opus_s") ms por s"
echo "más allá de libopus: grabar $(calc "$por_s_g - $opus_s"), ffmpeg $(calc "$por_s_f - $opus_s") ms por s de audio;" \
  "grabar / ffmpeg = $(calc "($por_s_g - $opus_s) / ($por_s_f - $opus_s)")"
echo "grabar por hilo, sin carcasa (objetivo: total <= 30 despertares/s):"
comparar_hilos "$tmp/hilos.antes" "$tmp/hilos.despues" "$(calc "$t1 - $t0")" | sort -k2 -n -r
echo "grabar por hilo, con una carcasa que sigue los eventos ($medidas medidas recibidas; objetivo: total <= 40 despertares/s):"
comparar_hilos "$tmp/hilos.carcasa.antes" "$tmp/hilos.carcasa.despues" "$(calc "$c1 - $c0")" | sort -k2 -n -r
echo
echo "== 2. Memoria tras ${segundos} s =="
echo "grabar VmRSS $(calc "$rss_kb / 1024") MiB (objetivo <= 10 MB), propia $(calc "$uss_kb / 1024") MiB; ffmpeg pico de RSS $(calc "$fmax_kb / 1024") MiB"
grep -E 'micrófono|audio del equipo' "$g/motor.log" || true

if [ "$carga" = 1 ]; then
  echo
  ocupar_nucleos >"$tmp/ocupados"
  echo "== 3. Captura en vivo bajo carga: ${minutos} min, $(cat "$tmp/ocupados") bucle(s) ocupado(s) =="
  c=$tmp/carga
  grabar "$c"
  sleep $((minutos * 60))
  final=$(pedir "$c" estado)
  parar "$c"
  revisar_reloj "$c" "$final"
fi
