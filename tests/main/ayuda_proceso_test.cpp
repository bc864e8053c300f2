// "--help" and "-h" on the three programs: the usage on standard output, status 0. The recorder's
// lists every command and option that the README and its manual page list.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "apoyo/proceso.h"

namespace {

using apoyo::ejecutar;

// Runs the built programs with their help options and checks status, streams and the shape of the
// usage text. A second test takes command and option names out of the README with regular
// expressions and looks each one up in the recorder's help and in its manual source. It then
// extracts the options from the help and compares the two sets, so a name added in one place must
// be added in the others.
const std::string kDir = KESP_BIN_DIR;

struct Caso {
  std::string programa;
  std::string opcion;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter as program
// and option in its reports.
void PrintTo(const Caso& c, std::ostream* os) { *os << c.programa << ' ' << c.opcion; }

class Ayuda : public ::testing::TestWithParam<Caso> {};

TEST_P(Ayuda, UsoEnLaSalidaEstandarYEstadoCero) {
  const Caso& c = GetParam();
  const auto s = ejecutar({kDir + "/" + c.programa, c.opcion});
  EXPECT_EQ(s.estado, 0) << s.error;
  EXPECT_EQ(s.error, "");
  EXPECT_TRUE(s.salida.starts_with("uso: " + c.programa + " ")) << s.salida;
  EXPECT_TRUE(s.salida.ends_with("\n"));
}

INSTANTIATE_TEST_SUITE_P(TresProgramas, Ayuda,
                         ::testing::Values(Caso{"kesp-captura", "--help"}, Caso{"kesp-captura", "-h"},
                                           Caso{"kesp-cliente", "--help"}, Caso{"kesp-cliente", "-h"},
                                           Caso{"kesp-dibujo", "--help"}, Caso{"kesp-dibujo", "-h"}));

// What `patron` finds (its first group) in `texto` between `desde` and `hasta`.
std::set<std::string> encontrados(const std::string& texto, const std::string& desde, const std::string& hasta,
                                  const std::regex& patron) {
  const auto a = texto.find(desde);
  // The end marker is searched from the start marker onwards, so an earlier occurrence of it does
  // not count. If the start is missing the search begins at 0, which lets both expectations below
  // report.
  const auto b = texto.find(hasta, a == std::string::npos ? 0 : a);
  EXPECT_NE(a, std::string::npos) << desde;
  EXPECT_NE(b, std::string::npos) << hasta;
  std::set<std::string> v;
  // EXPECT_NE does not stop the function, and substr would throw if given npos as its start.
  if (a == std::string::npos || b == std::string::npos) return v;
  const std::string trozo = texto.substr(a, b - a);
  for (std::sregex_iterator i(trozo.begin(), trozo.end(), patron), fin; i != fin; ++i) v.insert((*i)[1]);
  return v;
}

TEST(Ayuda, ListaLasOrdenesYOpcionesDelReadmeYDelManual) {
  const std::string readme = apoyo::leer_archivo(std::string(KESP_RAIZ) + "/README.md");
  const std::string manual = apoyo::leer_archivo(std::string(KESP_RAIZ) + "/docs/man/kesp-captura.1.scd");
  const auto ordenes = encontrados(readme, "| Command | Needs |", "Options, accepted", std::regex("\\n\\| `([a-z]+)`"));
  const auto opciones = encontrados(readme, "Options, accepted", "Environment:", std::regex("`(--[a-z-]+)"));
  // Without these sizes, a changed README heading or table layout could leave a set empty and the
  // loops below would pass without checking anything. A new command means raising the 7.
  ASSERT_EQ(ordenes.size(), 7u);
  ASSERT_GE(opciones.size(), 15u);
  const auto s = ejecutar({apoyo::kPrograma, "--help"});
  for (const auto& o : ordenes) {
    // The newline, two spaces and trailing space tie the match to a whole entry: a longer option
    // that merely begins with the same letters does not satisfy it.
    EXPECT_TRUE(s.salida.find("\n  " + o + " ") != std::string::npos) << o;
    EXPECT_TRUE(manual.find("*" + o + "*") != std::string::npos) << o;
  }
  for (const auto& o : opciones) {
    EXPECT_TRUE(s.salida.find("\n  " + o + " ") != std::string::npos) << o;
    EXPECT_TRUE(manual.find("*" + o + "*") != std::string::npos) << o;
  }
  // And nothing the README does not have.
  const auto en_la_ayuda = encontrados(s.salida, "Opciones", "Entorno:", std::regex("\\n  (--[a-z-]+)"));
  EXPECT_EQ(en_la_ayuda, opciones);
}

}  // namespace
