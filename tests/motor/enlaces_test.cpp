// Files the program creates by name in a recording folder never follow a symbolic link planted
// there: whatever the link points at stays untouched.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "apoyo/cliente.h"
#include "apoyo/proceso.h"
#include "control/canal.h"
#include "diario/diario.h"
#include "motor/bloqueo.h"
#include "motor/registro.h"

namespace motor {
namespace {

namespace fs = std::filesystem;

struct Caso {
  const char* nombre;  // the name the link is planted at
  std::function<void(const fs::path& carpeta)> crear;
};

class EnlacePlantado : public ::testing::TestWithParam<Caso> {};

TEST_P(EnlacePlantado, NoSeSigue) {
  apoyo::CarpetaTemporal c, fuera;
  const fs::path carpeta = fs::path(c.ruta) / "grabacion";
  fs::create_directories(carpeta);
  const fs::path ajeno = fs::path(fuera.ruta) / "ajeno";
  apoyo::escribir_archivo(ajeno, "ajeno");
  fs::create_symlink(ajeno, carpeta / GetParam().nombre);
  GetParam().crear(carpeta);
  EXPECT_EQ(apoyo::leer_archivo(ajeno), "ajeno");
}

INSTANTIATE_TEST_SUITE_P(
    Carpeta, EnlacePlantado,
    ::testing::Values(
        Caso{"captura.json.tmp",
             [](const fs::path& carpeta) {
               diario::Diario d;
               d.meeting_id = "m";
               ASSERT_TRUE(d.guardar(carpeta));  // the link is replaced by the saved journal
               EXPECT_TRUE(diario::Diario::cargar(carpeta));
             }},
        Caso{"canal.json.tmp",
             [](const fs::path& carpeta) {
               auto buzon = control::crear_buzon();
               auto canal = control::Canal::abrir(carpeta, apoyo::kSecreto, buzon.remitente);
               ASSERT_TRUE(canal) << canal.error().mensaje;
               EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(carpeta / "canal.json")));
             }},
        Caso{"motor.log",
             [](const fs::path& carpeta) {
               Registro r = Registro::abrir(carpeta);
               r.anotar("hola");
             }},
        Caso{"captura.lock",
             [](const fs::path& carpeta) {
               auto r = bloquear(carpeta);
               ASSERT_FALSE(r);  // refused rather than locking (or creating) something elsewhere
               EXPECT_EQ(r.error().codigo, ELOOP);
             }}),
    [](const auto& info) {
      std::string n = info.param.nombre;
      std::erase_if(n, [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); });
      return n;
    });

}  // namespace
}  // namespace motor
