#!/usr/bin/env bash
# The cost of leaving a process out of the computer's audio, side by side in one run (nothing is
# built here): two recorders record the same output of a private sound server at the same time,
# where three players play and a fourth process plays too. One excludes that process, so it
# records stream by stream (three per-stream monitors and the output's monitor keeping time,
# mixed in the recorder); the other excludes nothing and records the output's monitor alone.
# Reported: CPU per second of audio of the computer-audio capture threads ("equipo" and the
# sound-server thread "pulse", which serves nothing else here since the server has no microphone;
# from the scheduler's nanosecond counters) and of the whole process, and
# the ratio per-stream / monitor (target for the capture threads: at most 1.3).
#
# Usage: bench/exclusion.sh [--build DIR] [--segundos N] [--servidor pulseaudio|pipewire]
set -euo pipefail

build=build
segundos=60
servidor=pulseaudio
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift ;;
    --segundos) segundos=$2; shift ;;
    --servidor) servidor=$2; shift ;;
    *) echo "uso: $0 [--build DIR] [--segundos N] [--servidor pulseaudio|pipewire]" >&2; exit 2 ;;
  esac
  shift
done

programa=$build/kesp-captura
cliente=$build/kesp-cliente
# shellcheck source=bench/comun.sh
source "$(dirname "$0")/comun.sh"
requerir "$programa" "$cliente" ffmpeg jq pactl pacat "$servidor"

export KESPKESP_SECRETO=secreto-de-la-medida-0123456789
empezar kesp-bench-exclusion
servidor_privado "$servidor"
pactl load-module module-null-sink sink_name=altavoz >/dev/null
pactl set-default-sink altavoz

# Three players, and the process to leave out (its pid is the last of its pipeline).
tocar() {
  ffmpeg -nostdin -v error -f lavfi -i "sine=frequency=$1:sample_rate=48000" -f f32le -ac 1 - 2>/dev/null |
    pacat --playback -d altavoz --format=float32le --rate=48000 --channels=1 --latency-msec=50 &
  hijos+=("$!")
}
for f in 330 550 770; do tocar "$f"; done
tocar 1000
excluido=$!
for _ in $(seq 50); do [ "$(pactl list short sink-inputs | wc -l)" -ge 4 ] && break; sleep 0.1; done

# Starts a recorder of the computer's audio alone in folder $1, with the extra options after it.
grabar_en() {
  local carpeta=$1
  shift
  "$programa" grabar --carpeta "$carpeta" --fuente sistema --reunion bench --audio-del-equipo "$@" &
  hijos+=("$!")
  for _ in $(seq 1000); do [ -f "$carpeta/canal.json" ] && break; sleep 0.01; done
  [ -f "$carpeta/canal.json" ] || { echo "grabar no abrió su canal" >&2; exit 1; }
}
por_flujos=$tmp/por-flujos
monitor=$tmp/monitor
grabar_en "$por_flujos" --excluir-pid "$excluido"
grabar_en "$monitor"
sleep 3
echo "== Audio del equipo ($servidor), ${segundos} s, dos grabaciones a la vez =="
echo "flujos de grabación en el servidor: $(pactl list short source-outputs | wc -l) (esperados 5: 3 + reloj, y 1)"

# Nanoseconds on the processor of the threads of process $1 whose name starts with $2 (all when empty).
ns() {
  local t total=0
  for t in /proc/"$1"/task/*; do
    case "$(cat "$t/comm" 2>/dev/null)" in "$2"*) total=$((total + $(cut -d' ' -f1 "$t/schedstat" 2>/dev/null || echo 0))) ;; esac
  done
  echo "$total"
}

declare -A pid antes_eq antes_todo antes_ms eq_s todo_s
for g in "$por_flujos" "$monitor"; do
  e=$(pedir "$g" estado)
  pid[$g]=$(jq -r .datos.pid <<<"$e")
  antes_ms[$g]=$(jq .datos.capturadoMs <<<"$e")
  antes_eq[$g]=$(($(ns "${pid[$g]}" equipo) + $(ns "${pid[$g]}" pulse)))
  antes_todo[$g]=$(ns "${pid[$g]}" "")
done
hilos "${pid[$por_flujos]}" >"$tmp/hilos.pf.antes"
hilos "${pid[$monitor]}" >"$tmp/hilos.m.antes"
sleep "$segundos"
hilos "${pid[$por_flujos]}" >"$tmp/hilos.pf.despues"
hilos "${pid[$monitor]}" >"$tmp/hilos.m.despues"
for g in "$por_flujos" "$monitor"; do
  eq=$(($(ns "${pid[$g]}" equipo) + $(ns "${pid[$g]}" pulse) - antes_eq[$g]))
  todo=$(($(ns "${pid[$g]}" "") - antes_todo[$g]))
  ms=$(($(jq .datos.capturadoMs <<<"$(pedir "$g" estado)") - antes_ms[$g]))
  eq_s[$g]=$(calc "$eq / 1000 / $ms")
  todo_s[$g]=$(calc "$todo / 1000 / $ms")
done
printf '%-34s %14s %14s\n' "" "equipo ms/s" "proceso ms/s"
printf '%-34s %14s %14s\n' "por flujos: 3 apps + reloj" "${eq_s[$por_flujos]}" "${todo_s[$por_flujos]}"
printf '%-34s %14s %14s\n' "monitor de la salida" "${eq_s[$monitor]}" "${todo_s[$monitor]}"
echo "por flujos / monitor: hilos del audio del equipo $(calc "${eq_s[$por_flujos]} / ${eq_s[$monitor]}") (objetivo <= 1.3)," \
  "proceso entero $(calc "${todo_s[$por_flujos]} / ${todo_s[$monitor]}")"
echo "por flujos, por hilo:"
comparar_hilos "$tmp/hilos.pf.antes" "$tmp/hilos.pf.despues" "$segundos" | grep -E 'equipo|pulse|total'
echo "monitor, por hilo:"
comparar_hilos "$tmp/hilos.m.antes" "$tmp/hilos.m.despues" "$segundos" | grep -E 'equipo|pulse|total'
grep -h 'audio del equipo' "$por_flujos/motor.log" "$monitor/motor.log" || true
