// Any bytes as a recording folder for its picture: a journal, chunk names and chunk contents cut
// from the input and written to a private folder, then read and drawn. Never a crash, and never
// more than the bounds promise: the picture of any folder stays small.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "dibujo/grabacion.h"
#include "dibujo/svg.h"

namespace fs = std::filesystem;

namespace {

const fs::path& carpeta() {
  static const fs::path c = fs::temp_directory_path() / ("kesp-fuzz-dibujo-" + std::to_string(::getpid()));
  return c;
}

void escribir(const fs::path& ruta, const std::string& bytes) {
  std::ofstream(ruta, std::ios::binary) << bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t largo) {
  FuzzedDataProvider entrada(datos, largo);
  std::error_code ec;
  fs::remove_all(carpeta(), ec);
  fs::create_directories(carpeta());
  if (entrada.ConsumeBool()) escribir(carpeta() / "captura.json", entrada.ConsumeRandomLengthString(4096));
  const int trozos = entrada.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < trozos; ++i) {
    const fs::path parte = carpeta() / ("p" + std::to_string(entrada.ConsumeIntegralInRange(0, 3)));
    fs::create_directories(parte, ec);
    // A name of ours ("{indice}-{ms}.webm", ".part") or any other, from the dictionary's pieces.
    const std::string nombre = entrada.ConsumeRandomLengthString(48);
    if (nombre.empty() || nombre.find('/') != std::string::npos || nombre == "." || nombre == "..") continue;
    escribir(parte / nombre, entrada.ConsumeRandomLengthString(8192));
  }
  const auto g = dibujo::leer(carpeta());
  if (!g) return 0;
  if (g->avisos.size() > dibujo::kAvisosMaximos) std::abort();
  for (const auto& p : g->partes)
    for (const auto& t : p.trozos)
      if (t.bytes_validos > t.bytes || t.tramas > t.bytes || t.capturado_en_ms > dibujo::kTiempoMaximoMs) std::abort();
  const std::string svg = dibujo::svg(*g);
  if (!svg.ends_with("</svg>\n") || svg.size() > (1u << 20)) std::abort();
  return 0;
}
