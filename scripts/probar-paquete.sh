#!/usr/bin/env bash
# The Debian package as a user meets it: built (from the build tree the tests ran on; --completo
# compiles it from scratch), checked by lintian, installed with apt, its programs run from
# /usr/bin (version, capacidades, help, device ids completed from "dispositivos", a short
# simulated recording stopped through kesp-cliente, a picture with kesp-dibujo), its manual pages
# read with man, then purged: nothing of it may be left. It changes the machine's packages: it
# needs root (or sudo) and leaves alone a machine where kesp-captura is already installed (both
# skips, except with CI=true, where they fail).
set -euo pipefail
cd "$(dirname "$0")/.."
inicio=$SECONDS

falla() { echo "probar-paquete: FALLA: $*" >&2; exit 1; }
saltar() {
  [ "${CI:-}" = true ] && falla "$*"
  echo "probar-paquete: se salta: $*"
  exit 0
}
paso() { printf 'probar-paquete: %s\n' "$*"; }

root=()
if [ "$(id -u)" -ne 0 ]; then
  sudo -n true 2>/dev/null || saltar "hace falta root o sudo sin contraseña para instalar el paquete"
  root=(sudo -n)
fi
instalado() { dpkg -s kesp-captura >/dev/null 2>&1; }
instalado && saltar "kesp-captura ya está instalado en este equipo: no se toca"

if [ "${1:-}" = --completo ]; then scripts/paquete.sh; else scripts/paquete.sh --arbol build; fi
deb=$(ls build-deb/kesp-captura_*.deb)
construido=$SECONDS

paso "lintian"
lintian --fail-on error,warning --display-info \
  build-deb/kesp-captura_*.changes

trabajo=$(mktemp -d)
servidor=
grabador=
limpiar() {
  [ -n "$grabador" ] && kill "$grabador" 2>/dev/null
  [ -n "$servidor" ] && kill "$servidor" 2>/dev/null
  if instalado; then "${root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q kesp-captura >/dev/null; fi
  rm -rf "$trabajo"
}
trap limpiar EXIT

apt=("${root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=300)
paso "apt-get install ./$deb"
"${apt[@]}" install --no-install-recommends "./$deb"
dpkg -L kesp-captura | sort > "$trabajo/archivos"

paso "programas instalados"
for p in kesp-captura kesp-cliente kesp-dibujo; do
  [ "$(command -v "$p")" = "/usr/bin/$p" ] || falla "$p no está en /usr/bin: $(command -v "$p")"
  /usr/bin/"$p" --help | grep -q "^uso: $p " || falla "$p --help"
done
for f in /usr/share/doc/kesp-captura/README.md.gz /usr/share/doc/kesp-captura/copyright \
         /usr/share/bash-completion/completions/kesp-{captura,cliente,dibujo}; do
  [ -f "$f" ] || falla "falta $f"
done
version=$(dpkg-query -W -f='${Version}' kesp-captura)
[ "$(/usr/bin/kesp-captura --version)" = "$version" ] || falla "--version no es la del paquete ($version)"
esperado='{"audioDelEquipo":"disponible","captura":true,"mimeType":"audio/webm;codecs=opus","version":"'$version'"}'
[ "$(/usr/bin/kesp-captura capacidades --fuente simulada)" = "$esperado" ] || falla "capacidades"

paso "una grabación simulada, parada con kesp-cliente"
carpeta=$trabajo/grabacion
KESPKESP_SECRETO=$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')
export KESPKESP_SECRETO
/usr/bin/kesp-captura grabar --carpeta "$carpeta" --reunion paquete --fuente simulada --audio-del-equipo &
grabador=$!
for _ in $(seq 100); do [ -f "$carpeta/canal.json" ] && break; sleep 0.1; done
sleep 3
/usr/bin/kesp-cliente "$carpeta" parar > "$trabajo/parar.jsonl" || falla "kesp-cliente parar: $?"
estado=0
wait "$grabador" || estado=$?
grabador=
[ "$estado" -eq 0 ] || falla "grabar terminó con $estado"
python3 - "$carpeta/captura.json" <<'PY' || falla "el diario: $(cat "$carpeta/captura.json")"
import json, sys
d = json.load(open(sys.argv[1]))
assert d["estado"] == "Sealed" and d["tramas"] >= 100, d
PY
ls "$carpeta"/p1/*.webm >/dev/null || falla "ningún trozo sellado"
/usr/bin/kesp-dibujo "$carpeta" -o "$trabajo/grabacion.svg" || falla "kesp-dibujo"
grep -q 'class="trozo sellado"' "$trabajo/grabacion.svg" || falla "el dibujo no tiene trozos"

paso "páginas de manual"
for p in kesp-captura kesp-cliente kesp-dibujo; do
  [ "$(man -w "$p")" = "/usr/share/man/man1/$p.1.gz" ] || falla "man -w $p: $(man -w "$p" 2>&1)"
  MANWIDTH=80 man -P cat "$p" > "$trabajo/$p.txt" || falla "man $p"
  if ! grep -q "^NAME" "$trabajo/$p.txt" || ! grep -q "$p - " "$trabajo/$p.txt"; then
    falla "man $p: $(head -5 "$trabajo/$p.txt")"
  fi
  avisos=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "/usr/share/man/man1/$p.1.gz" 2>&1 >/dev/null)
  [ -z "$avisos" ] || falla "groff avisa en $p(1): $avisos"
done

paso "compleción de bash (ids de dispositivos de un PulseAudio propio)"
# What bash offers for the last word of a command line, one per line.
completar() {
  bash -c 'source "/usr/share/bash-completion/completions/$1"
           COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
           "_${1//-/_}" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
           printf "%s\n" "${COMPREPLY[@]}"' completar "$@"
}
ofrece() {  # ofrece PALABRA LINEA...: PALABRA is among what `completar LINEA...` offers
  local palabra=$1
  shift
  completar "$@" | grep -qxF -- "$palabra" || falla "completar '$*' no ofrece $palabra: $(completar "$@" | tr '\n' ' ')"
}
ofrece grabar kesp-captura gr
ofrece --huerfana-tras-s kesp-captura grabar --hu
ofrece simulada kesp-captura grabar --fuente s
ofrece parar kesp-cliente "$trabajo" pa
ofrece --durante kesp-cliente "$trabajo" --du
ofrece -o kesp-dibujo "$trabajo" -
export XDG_RUNTIME_DIR=$trabajo HOME=$trabajo PULSE_SERVER=unix:$trabajo/native
pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --system=false --log-target=stderr \
  --log-level=error -L "module-native-protocol-unix socket=$trabajo/native auth-anonymous=1" \
  -L "module-null-sink sink_name=kesp_paquete_salida" -L "module-null-source source_name=kesp_paquete_entrada" \
  2> "$trabajo/pulseaudio.log" &
servidor=$!
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl info >/dev/null 2>&1 || falla "PulseAudio no arranca: $(cat "$trabajo/pulseaudio.log")"
ofrece kesp_paquete_entrada kesp-captura grabar --entrada ''
ofrece kesp_paquete_salida kesp-captura grabar --salida kesp_
ofrece predeterminada kesp-captura grabar --salida ''
kill "$servidor"
servidor=

paso "apt-get purge"
"${apt[@]}" purge kesp-captura
instalado && falla "sigue instalado"
while IFS= read -r ruta; do
  [ "$ruta" = /. ] && continue
  [ -e "$ruta" ] || [ -L "$ruta" ] || continue
  # A folder that other packages share (/usr/bin, /usr/share/man/man1...) stays, as it should.
  if [ -d "$ruta" ] && [ ! -L "$ruta" ] && dpkg -S "$ruta" >/dev/null 2>&1; then continue; fi
  falla "queda $ruta"
done < "$trabajo/archivos"
compgen -G "/var/lib/dpkg/info/kesp-captura.*" >/dev/null && falla "quedan los datos de dpkg del paquete"
paso "bien: paquete en $((construido - inicio)) s, todo en $((SECONDS - inicio)) s"
