#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with; only those missing.
set -euo pipefail

paquetes=(
  g++ cmake make pkg-config
  libopus-dev nlohmann-json3-dev libfmt-dev
  libpulse-dev       # capture through the desktop's sound server
  libgtest-dev libgmock-dev libbenchmark-dev
  libvalijson-dev    # tests check what the recorder sends and writes against docs/protocolo.schema.json
  libsystemd-dev     # sd-bus: logind and the desktop portal (sleep, shutdown, idle)
  dbus python3-dbusmock python3-dbus python3-gi  # a private system bus with a mock logind in tests
  ffmpeg jq          # outside reader of our WebM in tests; jq for the benchmark scripts
  librsvg2-bin python3  # rsvg-convert renders and python3 parses the pictures of kesp-dibujo in tests
  pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber  # real sound servers in tests
  libfuse3-dev fuse3 # the power-cut filesystem of the apagon tests
  clang libclang-rt-14-dev  # libFuzzer for the fuzz targets
  clang-19 libc++-19-dev libc++abi-19-dev  # the build with LLVM's libc++, as Xcode's (scripts/construir-libcxx.sh)
  shellcheck         # the scripts are checked in CI
  debhelper scdoc lintian man-db  # the Debian package and its manual pages (scripts/paquete.sh)
)

# Node and npm for the TypeScript client's tests: the system's, where the machine has none.
command -v node >/dev/null || paquetes+=(nodejs)
command -v npm >/dev/null || paquetes+=(npm)

faltan=()
for p in "${paquetes[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || faltan+=("$p")
done
[ ${#faltan[@]} -eq 0 ] && exit 0

sudo_si_hace_falta=()
[ "$(id -u)" -ne 0 ] && sudo_si_hace_falta=(sudo)
echo "instalando: ${faltan[*]}"
"${sudo_si_hace_falta[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${sudo_si_hace_falta[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${faltan[@]}"
