#!/usr/bin/env bash
# The TypeScript client's tests (clientes/ts) against build/kesp-captura: its pinned dev tools
# from package-lock.json (npm ci), tsc, then Node's test runner. Needs a built kesp-captura.
set -euo pipefail
cd "$(dirname "$0")/.."
binario="$PWD/build/kesp-captura"
[ -x "$binario" ] || { echo "probar-ts: falta $binario (scripts/construir.sh)" >&2; exit 1; }
cd clientes/ts
npm ci --no-audit --no-fund --loglevel=error
KESP_BINARIO="$binario" npm test
