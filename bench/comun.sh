# shellcheck shell=bash
# Shell helpers shared by the benchmark scripts (sourced, not run). They read and set variables of
# the script that sources them.
# shellcheck disable=SC2034,SC2154

# Exits with status 2 naming the first of these programs that is missing; a path must be an
# executable file (a binary of the build).
requerir() {
  local h
  for h in "$@"; do
    case "$h" in
      */*) [ -x "$h" ] || { echo "falta $h: compílalo antes (cmake --build)" >&2; exit 2; } ;;
      *) command -v "$h" >/dev/null || { echo "falta $h" >&2; exit 2; } ;;
    esac
  done
}

# A temporary folder $tmp (named after $1) and a list $hijos of background processes, both
# cleaned up when the script exits.
empezar() {
  tmp=$(mktemp -d "/tmp/$1.XXXXXX")
  hijos=()
  trap limpiar EXIT
}
limpiar() {
  for p in "${hijos[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}

calc() { awk "BEGIN { printf \"%.2f\", $1 }"; }

# One line per thread of process $1: tid, name, CPU ticks (user + system), voluntary context
# switches (it slept and was woken), involuntary ones (it was preempted).
hilos() {
  local t
  for t in /proc/"$1"/task/*; do
    printf '%s %s %s %s\n' "${t##*/}" "$(tr ' ' '_' <"$t/comm")" "$(sed 's/.*) //' "$t/stat" | awk '{ print $12 + $13 }')" \
      "$(awk '/^voluntary_ctxt_switches/ { v = $2 } /^nonvoluntary_ctxt_switches/ { n = $2 } END { print v, n }' "$t/status")"
  done 2>/dev/null
}

# Per thread name, between two `hilos` listings over $3 seconds: CPU ms per second, wake-ups and
# preemptions per second (threads present in both). The last line is the total.
comparar_hilos() {
  awk -v s="$3" -v tick="$(getconf CLK_TCK)" '
    NR == FNR { cpu[$1] = $3; sw[$1] = $4; pr[$1] = $5; next }
    ($1 in cpu) { c[$2] += ($3 - cpu[$1]) * 1000 / tick; w[$2] += $4 - sw[$1]; d[$2] += $5 - pr[$1] }
    END {
      f = "  %-16s %7.2f ms/s %7.1f despertares/s %7.1f desalojos/s\n"
      for (n in c) { printf f, n, c[n] / s, w[n] / s, d[n] / s; tc += c[n]; tw += w[n]; td += d[n] }
      printf f, "total", tc / s, tw / s, td / s
    }' "$1" "$2"
}

# The reply to one command to the recorder in folder $1, as a compact JSON line ($cliente: the
# command-line client).
pedir() { "$cliente" "$1" "$2" --espera 10 | jq -c 'select(has("ok"))'; }

# Stops the recording in folder $1 and waits for its process ($grabador).
parar() {
  pedir "$1" parar >/dev/null
  wait "$grabador"
}

# Watches the recording in folder $1 for $2 seconds between two snapshots. Sets $pid, $despues
# (the second snapshot), $cpu_g (CPU ms between them), $audio_ms (audio captured between them),
# $rss_kb (resident memory at the end), $uss_kb (its part no other process shares: RSS also counts
# the pages of shared libraries and of the sound server's shared memory) and leaves the per-thread listings in $tmp/hilos.antes
# and $tmp/hilos.despues, $t0 and $t1 their times.
medir_grabacion() {
  local antes
  antes=$(pedir "$1" estado)
  pid=$(jq -r .datos.pid <<<"$antes")
  t0=$(date +%s.%N)
  hilos "$pid" >"$tmp/hilos.antes"
  sleep "$2"
  hilos "$pid" >"$tmp/hilos.despues"
  t1=$(date +%s.%N)
  despues=$(pedir "$1" estado)
  rss_kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")
  uss_kb=$(awk '/^Private_(Clean|Dirty):/ { s += $2 } END { print s }' "/proc/$pid/smaps_rollup")
  cpu_g=$(( $(jq .datos.recursos.cpuMs <<<"$despues") - $(jq .datos.recursos.cpuMs <<<"$antes") ))
  audio_ms=$(( $(jq .datos.capturadoMs <<<"$despues") - $(jq .datos.capturadoMs <<<"$antes") ))
}

# Busy loops on every processor but one (at least one), until the script ends. Prints how many.
ocupar_nucleos() {
  local nucleos n
  nucleos=$(nproc)
  n=$((nucleos > 1 ? nucleos - 1 : 1))
  for _ in $(seq "$n"); do
    sh -c 'while :; do :; done' &
    hijos+=("$!")
  done
  echo "$n"
}

# The frame clock of the finished recording in folder $1 whose last snapshot was $2: "paron"
# gaps and late input in its log. Exits with 1 when there are any.
revisar_reloj() {
  local paron agotada
  paron=$(grep -c 'hueco paron' "$1/motor.log" || true)
  agotada=$(grep -c 'espera agotada' "$1/motor.log" || true)
  echo "audio $(jq .datos.capturadoMs <<<"$2") ms en $((minutos * 60)) s; huecos: $(jq -c '[.datos.huecos[] | {motivo, duracionMs}]' <<<"$2")"
  echo "motor.log: $paron \"hueco paron\", $agotada \"espera agotada\""
  grep -E 'hueco|espera agotada|vuelve|se fue|no entrega' "$1/motor.log" || true
  if [ "$paron" = 0 ] && [ "$agotada" = 0 ]; then echo "reloj de tramas: bien"; else echo "reloj de tramas: MAL"; exit 1; fi
}

# A private sound server in $tmp, "pulseaudio" or "pipewire" (with its PulseAudio server), for
# this script and its children (exports its environment); exits when it does not answer.
# `fondo` runs a command in the background with its output in the server's log.
fondo() { "$@" >>"$tmp/servidor.log" 2>&1 & hijos+=("$!"); }
servidor_privado() {
  export XDG_RUNTIME_DIR=$tmp HOME=$tmp PIPEWIRE_RUNTIME_DIR=$tmp
  if [ "$1" = pulseaudio ]; then
    fondo pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no --system=false \
      -L "module-native-protocol-unix socket=$tmp/native auth-anonymous=1"
    export PULSE_SERVER=unix:$tmp/native
  else
    export DBUS_SESSION_BUS_ADDRESS=unix:path=$tmp/bus
    fondo dbus-daemon --session --nofork --address="$DBUS_SESSION_BUS_ADDRESS"
    sleep 0.2
    fondo pipewire
    sleep 0.3
    fondo wireplumber
    fondo pipewire-pulse
    export PULSE_SERVER=unix:$tmp/pulse/native
  fi
  for _ in $(seq 150); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl info >/dev/null || { cat "$tmp/servidor.log"; echo "el servidor no contesta" >&2; exit 1; }
}
