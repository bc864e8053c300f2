// kesp-tono: writes the test code of the computer's audio (what the simulated source plays and
// "codigo" reads back as "sistema") to a WAV file, 48000 Hz mono 32-bit float, so that a real
// machine can play it through its output while the recorder records it (scripts/comprobar-mac.sh).
// Usage: kesp-tono ARCHIVO.wav SEGUNDOS
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "comun/numeros.h"
#include "fuentes/generador.h"

namespace {

void u32(std::ofstream& f, std::uint32_t v) {
  const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  f.write(b, 4);
}
void u16(std::ofstream& f, std::uint16_t v) {
  const char b[2] = {char(v), char(v >> 8)};
  f.write(b, 2);
}

}  // namespace

int main(int argc, char** argv) {
  const auto segundos = argc == 3 ? comun::leer_natural(argv[2]) : std::nullopt;
  if (!segundos || *segundos == 0 || *segundos > 3600) {
    std::fputs("uso: kesp-tono ARCHIVO.wav SEGUNDOS (1 a 3600)\n", stderr);
    return 2;
  }
  constexpr std::uint32_t kFrecuencia = 48000;
  const auto muestras = static_cast<std::uint32_t>(*segundos * kFrecuencia);
  std::ofstream f(argv[1], std::ios::binary | std::ios::trunc);
  if (!f) {
    std::fprintf(stderr, "kesp-tono: no se puede escribir %s\n", argv[1]);
    return 2;
  }
  // RIFF header, format 3 (IEEE float), one channel.
  f.write("RIFF", 4);
  u32(f, 36 + muestras * 4);
  f.write("WAVEfmt ", 8);
  u32(f, 16);
  u16(f, 3);
  u16(f, 1);
  u32(f, kFrecuencia);
  u32(f, kFrecuencia * 4);
  u16(f, 4);
  u16(f, 32);
  f.write("data", 4);
  u32(f, muestras * 4);
  fuentes::Generador g{.sistema = true};
  std::vector<float> bloque(kFrecuencia);
  for (std::uint32_t hecho = 0; hecho < muestras; hecho += kFrecuencia) {
    g.generar(bloque);
    for (const float x : bloque) {
      std::uint32_t v;
      static_assert(sizeof v == sizeof x);
      std::memcpy(&v, &x, sizeof v);
      u32(f, v);
    }
  }
  f.flush();
  return f ? 0 : 1;
}
