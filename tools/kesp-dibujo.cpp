// kesp-dibujo: one SVG picture of a recording folder (parts, chunks, gaps, the level of the
// decoded audio, what a crash left behind). Reads only: no lock taken, nothing written there.
// Usage: kesp-dibujo CARPETA [-o ARCHIVO.svg]
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "comun/error.h"
#include "dibujo/grabacion.h"
#include "dibujo/svg.h"

namespace {

constexpr std::string_view kAyuda =
    "uso: kesp-dibujo CARPETA [-o ARCHIVO.svg]\n"
    "  Dibuja la grabación de CARPETA (partes, trozos, huecos y nivel del audio) como un SVG\n"
    "  en ARCHIVO.svg o en la salida estándar. Solo lee: no toma el cerrojo ni escribe en ella.\n"
    "Estado de salida: 0 bien; 1 no se pudo escribir el SVG; 2 uso, o carpeta vacía o ilegible.\n";

int uso(std::string_view mensaje) {
  fmt::print(stderr, "kesp-dibujo: {}\n{}", mensaje, kAyuda);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string carpeta, salida;
  bool con_carpeta = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Arguments are handled left to right, so help wins only over mistakes that come after it: "-x
    // -h" ends with 2, "-h -x" with 0.
    if (a == "-h" || a == "--help" || a == "--ayuda") {
      fmt::print("{}", kAyuda);
      return 0;
    }
    if (a == "-o") {
      if (i + 1 >= argc) return uso("-o necesita un archivo");
      // Advancing i here keeps the file name from being taken as the folder on the next turn. A
      // repeated -o replaces the earlier one.
      salida = argv[++i];
    } else if (a.starts_with("-") && a != "-") {
      return uso(fmt::format("opción desconocida: {}", a));
    } else if (!con_carpeta) {
      carpeta = a;
      con_carpeta = true;
    } else {
      return uso(fmt::format("sobra un argumento: {}", a));
    }
  }
  // An empty first argument still sets con_carpeta, so it takes the folder's place and is rejected
  // here.
  if (!con_carpeta || carpeta.empty()) return uso("falta la carpeta de la grabación");

  const auto g = dibujo::leer(carpeta);
  if (!g) {
    fmt::print(stderr, "kesp-dibujo: {}\n", g.error().mensaje);
    return 2;
  }
  const std::string texto = dibujo::svg(*g);
  // The output is opened only once the picture is complete in memory, because "w" truncates: a
  // folder that cannot be read leaves an earlier SVG intact.
  std::FILE* f = salida.empty() || salida == "-" ? stdout : std::fopen(salida.c_str(), "wbe");
  if (!f) {
    fmt::print(stderr, "kesp-dibujo: {}\n", comun::Error::del_sistema(errno, salida).mensaje);
    return 1;
  }
  const bool bien = std::fwrite(texto.data(), 1, texto.size(), f) == texto.size();
  // Buffered bytes may reach the disk only now, so a full disk can show up here after a successful
  // fwrite. This runs even after a short write, so the file is closed on both paths; stdout is
  // only flushed.
  const bool cerrado = f == stdout ? std::fflush(f) == 0 : std::fclose(f) == 0;
  if (!bien || !cerrado) {
    fmt::print(stderr, "kesp-dibujo: no se pudo escribir el SVG{}\n", salida.empty() ? "" : " en " + salida);
    return 1;
  }
  return 0;
}
