#!/usr/bin/env bash
# Installs what is missing, builds, and shows the program at work.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/instalar.sh
scripts/construir.sh
k=build/kesp-captura
set -x
"$k" --version
"$k" capacidades
"$k" capacidades --fuente simulada
"$k" permisos
"$k" dispositivos
