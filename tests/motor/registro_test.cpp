/*
 * Opens a log in a temporary folder, writes through it and compares motor.log with the expected
 * bytes. Three rules are held: one message makes one line whatever it contains, the file moves to
 * motor.log.1 once it is over 1 MiB, and a log that cannot be opened stays inactive and drops its
 * messages. Where text is read back, the log object sits in an inner block, so it is destroyed
 * before the read.
 */
#include "motor/registro.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "apoyo/proceso.h"

namespace motor {
namespace {

namespace fs = std::filesystem;

TEST(Registro, LineasConMilisegundosYMensaje) {
  apoyo::CarpetaTemporal c;
  {
    auto r = Registro::abrir(c.ruta);
    ASSERT_TRUE(r.activo());
    r.anotar("arranca 1.1.0 pid 7");
    r.anotar("ñ y más");
  }
  const auto texto = apoyo::leer_archivo(c.ruta + "/motor.log");
  // A 1 and twelve more digits make a 13-digit count of milliseconds; a time in seconds would have
  // ten digits and fail the match.
  EXPECT_TRUE(std::regex_match(texto, std::regex("1[0-9]{12} arranca 1\\.1\\.0 pid 7\n1[0-9]{12} ñ y más\n"))) << texto;
}

TEST(Registro, UnMensajeEsUnaLineaAunqueTraigaControles) {
  apoyo::CarpetaTemporal c;
  {
    auto r = Registro::abrir(c.ruta);
    // A client's command name that would forge a line, clear a terminal and hide behind C1 and
    // line separators.
    r.anotar("orden desconocida: x\n1700000000000 sellada\r\t\x1b[2J\x7f\xc2\x85\xe2\x80\xa8\\n fin");
    r.anotar("ñ \xe2\x80\xa7 sin controles");
  }
  const std::string texto = apoyo::leer_archivo(c.ruta + "/motor.log");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(texto, m, std::regex("1[0-9]{12} ([^\n]*)\n1[0-9]{12} ([^\n]*)\n"))) << texto;
  // In this raw string each \n is a backslash and a letter. The message's own backslash comes out
  // doubled, so it cannot be mistaken for an escaped line break.
  EXPECT_EQ(m[1], R"(orden desconocida: x\n1700000000000 sellada\r\t\u001b[2J\u007f\u0085\u2028\\n fin)");
  EXPECT_EQ(m[2], "ñ \xe2\x80\xa7 sin controles");
}

struct Rotacion {
  std::uintmax_t tamano;
  bool rota;
};

void PrintTo(const Rotacion& r, std::ostream* os) { *os << r.tamano; }

class RegistroRota : public ::testing::TestWithParam<Rotacion> {};

TEST_P(RegistroRota, SoloPorEncimaDeUnMiB) {
  apoyo::CarpetaTemporal c;
  const std::string log = c.ruta + "/motor.log", viejo = c.ruta + "/motor.log.1";
  apoyo::escribir_archivo(log, std::string(GetParam().tamano, 'x'));
  apoyo::escribir_archivo(viejo, "anterior");
  Registro::abrir(c.ruta).anotar("m");
  if (GetParam().rota) {
    // With 1048577 bytes the whole old file becomes .1 and motor.log restarts with just "m"; at
    // exactly 1048576 the line is appended instead.
    EXPECT_EQ(fs::file_size(viejo), GetParam().tamano);  // the earlier .1 was replaced
    EXPECT_LT(fs::file_size(log), 100u);
  } else {
    EXPECT_EQ(apoyo::leer_archivo(viejo), "anterior");
    EXPECT_GT(fs::file_size(log), GetParam().tamano);
  }
}

INSTANTIATE_TEST_SUITE_P(Limite, RegistroRota,
                         ::testing::Values(Rotacion{1048576, false}, Rotacion{1048577, true}));

TEST(Registro, CarpetaSinPermisoDejaElRegistroApagado) {
  if (geteuid() == 0) {
    // root ignores permission bits; a path under a regular file cannot be opened by anyone.
    apoyo::CarpetaTemporal c;
    apoyo::escribir_archivo(c.ruta + "/fichero", "");
    auto r = Registro::abrir(c.ruta + "/fichero");
    EXPECT_FALSE(r.activo());
    r.anotar("se pierde sin fallar");
    return;
  }
  apoyo::CarpetaTemporal c;
  chmod(c.ruta.c_str(), 0500);
  auto r = Registro::abrir(c.ruta);
  EXPECT_FALSE(r.activo());
  r.anotar("se pierde sin fallar");
  EXPECT_FALSE(fs::exists(c.ruta + "/motor.log"));
}

}  // namespace
}  // namespace motor
