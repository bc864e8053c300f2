/*
 * Exercises the disk helpers on real temporary folders: replacing a file through a ".tmp"
 * neighbour, creating nested folders and renaming. Failures are provoked with ordinary obstacles,
 * such as a folder or a file in the way, and checked by their errno code.
 */
#include "disco/atomico.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "apoyo/proceso.h"

namespace disco {
namespace {

namespace fs = std::filesystem;

TEST(EscribirAtomico, CreaLaCarpetaYReemplazaElTemporalViejo) {
  apoyo::CarpetaTemporal c;
  const fs::path carpeta = fs::path(c.ruta) / "a" / "b";
  ASSERT_TRUE(escribir_atomico(carpeta, "captura.json", "uno"));
  EXPECT_EQ(apoyo::leer_archivo(carpeta / "captura.json"), "uno");

  // The stale temporary is longer than the new content, so leftovers would show after "dos" if it
  // weren't emptied first.
  apoyo::escribir_archivo(carpeta / "captura.json.tmp", "basura de un fallo anterior, más larga");
  ASSERT_TRUE(escribir_atomico(carpeta, "captura.json", "dos"));
  EXPECT_EQ(apoyo::leer_archivo(carpeta / "captura.json"), "dos");
  EXPECT_FALSE(fs::exists(carpeta / "captura.json.tmp"));
}

TEST(EscribirAtomico, ErrorDejaElContenidoAnterior) {
  apoyo::CarpetaTemporal c;
  ASSERT_TRUE(escribir_atomico(c.ruta, "captura.json", "anterior"));
  // A folder can't be opened for writing, hence EISDIR. The failure comes before the rename, so
  // the old content survives.
  fs::create_directory(fs::path(c.ruta) / "captura.json.tmp");  // the temporary cannot be opened
  auto r = escribir_atomico(c.ruta, "captura.json", "nuevo");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().codigo, EISDIR);
  EXPECT_EQ(apoyo::leer_archivo(fs::path(c.ruta) / "captura.json"), "anterior");
}

TEST(CrearCarpetas, CreaLasQueFaltanYAceptaLasQueHay) {
  apoyo::CarpetaTemporal c;
  const fs::path carpeta = fs::path(c.ruta) / "a" / "b" / "c";
  ASSERT_TRUE(crear_carpetas(carpeta));
  EXPECT_TRUE(fs::is_directory(carpeta));
  EXPECT_TRUE(crear_carpetas(carpeta));
  EXPECT_TRUE(crear_carpetas(fs::path(c.ruta) / "a" / "b" / ""));  // a trailing separator
  apoyo::escribir_archivo(fs::path(c.ruta) / "archivo", "x");
  auto r = crear_carpetas(fs::path(c.ruta) / "archivo");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().codigo, ENOTDIR);
  // Here the file stands in the middle of the path rather than at its end; both must give ENOTDIR.
  r = crear_carpetas(fs::path(c.ruta) / "archivo" / "dentro");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().codigo, ENOTDIR);
}

TEST(Renombrar, ReemplazaElDestino) {
  apoyo::CarpetaTemporal c;
  const fs::path a = fs::path(c.ruta) / "a", b = fs::path(c.ruta) / "b";
  apoyo::escribir_archivo(a, "de a");
  apoyo::escribir_archivo(b, "de b");
  ASSERT_TRUE(renombrar(a, b));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(apoyo::leer_archivo(b), "de a");
  // The first rename took `a` away, so repeating it finds no source.
  auto r = renombrar(a, b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().codigo, ENOENT);
}

}  // namespace
}  // namespace disco
