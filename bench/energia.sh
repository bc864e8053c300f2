#!/usr/bin/env bash
# Wake-ups per second of every thread of two recorders running side by side in one run, "before"
# and "after" (two builds of kesp-captura), both with the simulated sources, the computer audio on
# and one shell connected. Where dbus-daemon and python3-dbusmock are installed both run under a
# private system bus with a mock logind, so that the power watch holds its inhibitors as on a
# desktop. A wake-up is a voluntary context switch (/proc/<pid>/task/*/status): the thread slept
# and something woke it. The termination and power watches should show 0 while nothing happens.
#
# Usage: bench/energia.sh --antes BINARY [--despues BINARY] [--cliente BINARY] [--segundos N]
#   (binaries already built; --despues and --cliente default to build/kesp-captura, build/kesp-cliente)
set -euo pipefail

antes=""
despues=build/kesp-captura
cliente=build/kesp-cliente
segundos=30
while [ $# -gt 0 ]; do
  case "$1" in
    --antes) antes=$2; shift ;;
    --despues) despues=$2; shift ;;
    --cliente) cliente=$2; shift ;;
    --segundos) segundos=$2; shift ;;
    *) echo "uso: $0 --antes BINARIO [--despues BINARIO] [--cliente BINARIO] [--segundos N]" >&2; exit 2 ;;
  esac
  shift
done
[ -n "$antes" ] || { echo "falta --antes BINARIO" >&2; exit 2; }
# shellcheck source=bench/comun.sh
source "$(dirname "$0")/comun.sh"
requerir "$antes" "$despues" "$cliente"

export KESPKESP_SECRETO=secreto-de-la-medida-0123456789
empezar kesp-bench-energia

# A private system bus with a mock logind, when the tools are there; never the machine's own.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/sin-bus-de-sesion"
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$tmp/sin-bus-del-sistema"
logind="no (sin dbus-daemon o python3-dbusmock): la vigilancia de energía queda ausente"
if command -v dbus-daemon >/dev/null && /usr/bin/python3 -c 'import dbusmock' 2>/dev/null; then
  cat >"$tmp/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=$tmp/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/>
</policy></busconfig>
EOF
  dbus-daemon --config-file="$tmp/bus.conf" --nofork --nopidfile 2>/dev/null &
  hijos+=("$!")
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$tmp/bus"
  for _ in $(seq 500); do [ -S "$tmp/bus" ] && break; sleep 0.01; done
  /usr/bin/python3 -m dbusmock --system -l "$tmp/logind.log" --template logind &
  hijos+=("$!")
  for _ in $(seq 1000); do
    busctl --system status org.freedesktop.login1 >/dev/null 2>&1 && break
    sleep 0.02
  done
  logind="sí (bus del sistema privado, logind simulado)"
fi

# Starts "grabar" with binary $1 in folder $2 and a connected shell; sets $grabador to its pid.
grabar() {
  local programa=$1 carpeta=$2
  "$programa" grabar --carpeta "$carpeta" --fuente simulada --reunion bench --audio-del-equipo &
  grabador=$!
  hijos+=("$grabador")
  for _ in $(seq 1000); do [ -f "$carpeta/canal.json" ] && break; sleep 0.01; done
  [ -f "$carpeta/canal.json" ] || { echo "grabar ($programa) no abrió su canal" >&2; exit 1; }
  "$cliente" "$carpeta" --durante $((segundos + 60)) >/dev/null 2>&1 &
  hijos+=("$!")
}

grabar "$antes" "$tmp/antes"
pid_a=$grabador
grabar "$despues" "$tmp/despues"
pid_d=$grabador
sleep 3  # start-up done, inputs primed, inhibitors taken
hilos "$pid_a" >"$tmp/a0"
hilos "$pid_d" >"$tmp/d0"
t0=$(date +%s.%N)
sleep "$segundos"
hilos "$pid_a" >"$tmp/a1"
hilos "$pid_d" >"$tmp/d1"
t1=$(date +%s.%N)
s=$(awk "BEGIN { print $t1 - $t0 }")

# Per thread name: voluntary wake-ups per second (and involuntary switches, for the record).
por_hilo() {
  awk -v s="$s" '
    NR == FNR { v[$1] = $4; i[$1] = $5; next }
    ($1 in v) { dv[$2] += ($4 - v[$1]) / s; di[$2] += ($5 - i[$1]) / s; n[$2]++ }
    END { for (h in dv) printf "%s %.2f %.2f %d\n", h, dv[h], di[h], n[h] }' "$1" "$2"
}
por_hilo "$tmp/a0" "$tmp/a1" | sort >"$tmp/a"
por_hilo "$tmp/d0" "$tmp/d1" | sort >"$tmp/d"

echo "== Despertares por segundo de cada hilo, ${segundos} s, lado a lado =="
echo "logind: $logind"
echo "antes:   $antes"
echo "después: $despues"
printf '%-18s %14s %14s   %s\n' "hilo" "antes" "después" "(involuntarios/s antes, después)"
join -a1 -a2 -e - -o 0,1.2,2.2,1.3,2.3 "$tmp/a" "$tmp/d" | while read -r h va vd ia id; do
  printf '%-18s %14s %14s   (%s, %s)\n' "$h" "$va" "$vd" "$ia" "$id"
done
ta=$(awk '{ t += $2 } END { printf "%.2f", t }' "$tmp/a")
td=$(awk '{ t += $2 } END { printf "%.2f", t }' "$tmp/d")
printf '%-18s %14s %14s\n' "total" "$ta" "$td"
echo "motor.log (después):"
grep -E 'energía|reposo' "$tmp/despues/motor.log" | sed 's/^/  /' || true

"$cliente" "$tmp/antes" parar --espera 10 >/dev/null 2>&1 || true
"$cliente" "$tmp/despues" parar --espera 10 >/dev/null 2>&1 || true
wait "$pid_a" "$pid_d" 2>/dev/null || true
