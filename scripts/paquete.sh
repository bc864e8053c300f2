#!/usr/bin/env bash
# Builds the Debian package of kesp-captura, kesp-cliente and kesp-dibujo into build-deb/:
#   scripts/paquete.sh                  compiles the programs with Debian's build flags
#   scripts/paquete.sh --arbol build    packages the programs of a build tree that already exists
# Install it with: sudo apt install ./build-deb/kesp-captura_*.deb
# The package is built in a copy of the sources (build-deb/fuente), so the working tree and its
# parent folder, where dpkg-buildpackage leaves its files, stay as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
arbol=
if [ "${1:-}" = --arbol ]; then
  [ -f "${2:-}/CMakeCache.txt" ] || { echo "paquete.sh: --arbol necesita un árbol de construcción" >&2; exit 2; }
  arbol=$(realpath "$2")
fi
scripts/instalar.sh
salida=build-deb
rm -rf "$salida"
mkdir -p "$salida/fuente"
# What git knows of, as it is in the working tree (changes not yet committed included).
git ls-files -z --cached --others --exclude-standard | tar --null -T - --ignore-failed-read -cf - |
  tar -xf - -C "$salida/fuente"
(cd "$salida/fuente" && KESP_CONSTRUIDO="$arbol" dpkg-buildpackage -b -us -uc -j"$(nproc)")
rm -rf "$salida/fuente"
ls "$salida"/*.deb
