#!/usr/bin/env bash
# The seeded fault campaign, long: on a private PulseAudio and a private PipeWire, faults drawn
# from a table (devices gone and back, a headset's profile switch, a new default input or output, a
# suspended source, the server stalled or killed, a forced graph rate, the recorder stopped, the
# shell gone, pause, rotation), several a minute. At the end the recording is read back second by
# second: seconds of the test code out of place, and for each kind the faults survived, the hole in
# each source beyond what the fault itself took away (median, p95, worst; goal: p95 at most 300 ms),
# how far the two sources moved against each other (goal: 40 ms), how long the sources took to
# capture again; and the recorder's resident memory and run log after each fault. The same seed,
# number of faults and pause give the same run. A soak is a long pause:
#   bench/campana.sh --servidor pipewire --fallos 60 --pausa-ms 180000   (about two hours)
# Nothing is built here: the capture's process tests must be built (build/tests/proceso_fuentes).
#
# Usage: bench/campana.sh [--build DIR] [--semilla N] [--fallos N] [--pausa-ms MS] [--servidor pulseaudio|pipewire|ambos] [--tipos KIND,...]
#   --pausa-ms: the longest quiet time between two faults (each is drawn from a third of it to it)
#   --tipos: only these kinds of fault (their names in the figures, separated by commas)
set -euo pipefail

build=build
semilla=22
fallos=500
servidor=ambos
pausa_ms=6000
tipos=
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift ;;
    --semilla) semilla=$2; shift ;;
    --fallos) fallos=$2; shift ;;
    --servidor) servidor=$2; shift ;;
    --pausa-ms) pausa_ms=$2; shift ;;
    --tipos) tipos=$2; shift ;;
    *) echo "uso: $0 [--build DIR] [--semilla N] [--fallos N] [--pausa-ms MS] [--servidor pulseaudio|pipewire|ambos] [--tipos KIND,...]" >&2; exit 2 ;;
  esac
  shift
done

pruebas=$build/tests/proceso_fuentes
# shellcheck source=bench/comun.sh
source "$(dirname "$0")/comun.sh"
requerir "$pruebas" jq

case "$servidor" in
  pulseaudio) filtro='Servidores/Campana.*/PulseAudio' ;;
  pipewire) filtro='Servidores/Campana.*/PipeWire' ;;
  *) filtro='Servidores/Campana.*' ;;
esac
# The whole output stays: on a failure it has every fault's figures and the run log.
salida=$(mktemp /tmp/kesp-campana.XXXXXX)
echo "campaña: semilla $semilla, $fallos fallos por servidor, pausas de hasta $pausa_ms ms (salida entera en $salida)"
estado=0
KESP_CAMPANA_TIPOS=$tipos KESP_CAMPANA_SEMILLA=$semilla KESP_CAMPANA_FALLOS=$fallos KESP_CAMPANA_PAUSA_MS=$pausa_ms "$pruebas" --gtest_filter="$filtro" \
  >"$salida" 2>&1 || estado=$?
grep -E '^campaña:|^\[  (     OK|FAILED  )\] Servidores|^(micro|sistema): ' "$salida" || true
# Per server and kind: survived, hole beyond the fault's own in ms (median/p95/worst), skew.
sed -n 's/^campaña: //p' "$salida" | jq -r '
  def r: "\(.medianaMs)/\(.p95Ms)/\(.peorMs)";
  "\(.servidor): \(.superados)/\(.fallos) superados, \(.fueraDeSitio) segundos fuera de sitio",
  (.tipos | to_entries[] | "  \(.key): \(.value.superados)/\(.value.n); hueco de más micro \(.value.huecoDeMasMs.micro | r),"
    + " sistema \(.value.huecoDeMasMs.sistema | r); desfase peor \(.value.desfaseMs.peorMs) (\(.value.desfaseMs.n));"
    + " vuelta \(.value.vueltaMs | r)")'
exit "$estado"
