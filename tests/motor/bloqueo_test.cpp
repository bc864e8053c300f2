/*
 * Checks the two layers of what bloquear returns: an I/O failure is an error in the outer result,
 * while a lock someone already holds is a success whose inner value tests false.
 */
#include "motor/bloqueo.h"

#include <gtest/gtest.h>

#include "apoyo/proceso.h"

namespace motor {
namespace {

namespace fs = std::filesystem;

TEST(Bloquear, UnoALaVezYSeSueltaConElDueno) {
  apoyo::CarpetaTemporal c;
  // Neither "a" nor "b" exists yet, so locking has to create both.
  const fs::path carpeta = fs::path(c.ruta) / "a" / "b";
  {
    // Must outlive the second attempt: leaving this block is what frees the lock for otra_vez.
    auto primero = bloquear(carpeta);
    ASSERT_TRUE(primero) << primero.error().mensaje;
    ASSERT_TRUE(*primero);
    EXPECT_TRUE(fs::exists(carpeta / "captura.lock"));
    auto segundo = bloquear(carpeta);
    ASSERT_TRUE(segundo);
    EXPECT_FALSE(*segundo);
  }
  auto otra_vez = bloquear(carpeta);
  ASSERT_TRUE(otra_vez);
  EXPECT_TRUE(*otra_vez);
}

TEST(Bloquear, ErrorDeEntradaSalida) {
  apoyo::CarpetaTemporal c;
  apoyo::escribir_archivo(fs::path(c.ruta) / "x", "");
  // "x" is a regular file, so no folder can be made beneath it.
  auto r = bloquear(fs::path(c.ruta) / "x" / "y");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().codigo, 0);
  fs::create_directory(fs::path(c.ruta) / "z");
  // A directory takes the lock file's name, and opening one for writing gives EISDIR.
  fs::create_directory(fs::path(c.ruta) / "z" / "captura.lock");
  r = bloquear(fs::path(c.ruta) / "z");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().codigo, EISDIR);
}

}  // namespace
}  // namespace motor
