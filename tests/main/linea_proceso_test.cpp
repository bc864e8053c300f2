// The command line as a user meets it: argv and environment in, status and one error line out.
#include <gtest/gtest.h>

#include "apoyo/proceso.h"

namespace {

using apoyo::Entorno;

// Starts the real program once per table row or listed command line and compares its exit status,
// standard output and standard error byte for byte. The table covers the refusals, which end with
// status 2, one line of error and no output. The remaining tests cover the runs that succeed,
// where standard error must stay empty and the output must match exactly.
const std::string kSecreto16 = "0123456789abcdef";

struct Caso {
  // Becomes the GoogleTest name of the row, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* nombre;
  std::vector<std::string> argv;
  // Variables set for this run. An empty optional is how the row without a secret asks for the
  // variable to be absent.
  std::map<std::string, std::optional<std::string>> entorno;
  int estado;
  std::string error;  // exact standard-error text
};

void PrintTo(const Caso& c, std::ostream* os) { *os << c.nombre; }

// Builds the whole expected text, program prefix and final newline included, so any extra line on
// standard error fails the comparison.
std::string linea(const std::string& m) { return "kesp-captura: " + m + "\n"; }

// One more than the largest unsigned 64-bit value, so the number reader refuses it and the message
// is the same as for text that is no number.
const std::string k2a64 = "18446744073709551616";

// Several rows fix which error wins when there is more than one. With "nada --raro" the unknown
// option is reported and not the unknown command, so options are checked first. With "sellar --x
// --ms y" the leftmost error is the one shown.
std::vector<Caso> casos() {
  // Removes the secret explicitly, so the row does not depend on what the environment of the test
  // run happens to contain.
  const std::map<std::string, std::optional<std::string>> sin_secreto{{"KESPKESP_SECRETO", std::nullopt}};
  // The pid rows walk the limits. 4294967296 does not fit in 32 bits and counts as not given,
  // hence "falta --pid". 2147483648 fits but exceeds a signed 32-bit pid, so it is refused by
  // value, as 0 is. "+4294967295" is echoed without its sign, which shows that the message prints
  // the parsed number. For the secret, seven "ñ" are 14 bytes and still too short, while one that
  // is not valid UTF-8 is reported as missing.
  return {
      {"sin_argumentos", {}, {}, 2, linea("falta la orden")},
      {"version_en_segundo_lugar", {"grabar", "--version"}, {}, 2, linea("argumento desconocido: --version")},
      {"carpeta_sin_valor", {"sellar", "--carpeta"}, {}, 2, linea("falta el valor de --carpeta")},
      {"huerfana_negativa", {"grabar", "--huerfana-tras-s", "-5"}, {}, 2, linea("--huerfana-tras-s no es un número")},
      {"huerfana_2a64", {"grabar", "--huerfana-tras-s", k2a64}, {}, 2, linea("--huerfana-tras-s no es un número")},
      {"huerfana_mas_solo", {"grabar", "--huerfana-tras-s", "+"}, {}, 2, linea("--huerfana-tras-s no es un número")},
      {"ms_con_espacio", {"suspender", "--ms", " 5"}, {}, 2, linea("--ms no es un número")},
      {"ms_sin_valor", {"suspender", "--ms"}, {}, 2, linea("falta el valor de --ms")},
      {"pid_2a32_se_descarta", {"suspender", "--pid", "4294967296"}, {}, 2, linea("falta --pid")},
      {"pid_ausente", {"suspender"}, {}, 2, linea("falta --pid")},
      {"ppm_no_numero", {"grabar", "--ppm", "abc"}, {}, 2, linea("--ppm no es un número")},
      {"ppm_a_medias", {"grabar", "--ppm", "1.5x"}, {}, 2, linea("--ppm no es un número")},
      {"ppm_infinito", {"grabar", "--ppm", "inf"}, {}, 2, linea("--ppm no es un número")},
      {"ppm_sin_valor", {"grabar", "--ppm"}, {}, 2, linea("falta el valor de --ppm")},
      {"fuente_desconocida_con_dispositivos", {"dispositivos", "--fuente", "otra"}, {}, 2, linea("fuente desconocida: otra")},
      {"fuente_antes_que_la_orden", {"nada", "--fuente", "otra"}, {}, 2, linea("fuente desconocida: otra")},
      {"opcion_antes_que_la_orden", {"nada", "--raro"}, {}, 2, linea("argumento desconocido: --raro")},
      {"orden_desconocida", {"nada"}, {}, 2, linea("orden desconocida: nada")},
      {"segunda_orden", {"sellar", "grabar"}, {}, 2, linea("argumento desconocido: grabar")},
      {"primer_error_de_izquierda_a_derecha", {"sellar", "--x", "--ms", "y"}, {}, 2, linea("argumento desconocido: --x")},
      {"grabar_sin_carpeta", {"grabar", "--reunion", "r"}, {}, 2, linea("falta --carpeta")},
      {"grabar_sin_reunion", {"grabar", "--carpeta", "/tmp/x"}, {}, 2, linea("falta --reunion o --reanudar")},
      {"grabar_sin_secreto", {"grabar", "--carpeta", "/tmp/x", "--reunion", "r"}, sin_secreto, 2, linea("falta KESPKESP_SECRETO")},
      {"grabar_secreto_no_utf8", {"grabar", "--carpeta", "/tmp/x", "--reanudar"}, {{"KESPKESP_SECRETO", "0123456789abcde\xff"}}, 2, linea("falta KESPKESP_SECRETO")},
      {"grabar_secreto_15", {"grabar", "--carpeta", "/tmp/x", "--reunion", "r"}, {{"KESPKESP_SECRETO", "0123456789abcde"}}, 2, linea("KESPKESP_SECRETO es demasiado corto")},
      {"grabar_secreto_7_de_dos_bytes", {"grabar", "--carpeta", "/tmp/x", "--reunion", "r"}, {{"KESPKESP_SECRETO", "ñññññññ"}}, 2, linea("KESPKESP_SECRETO es demasiado corto")},
      {"sellar_sin_carpeta", {"sellar"}, {}, 2, linea("falta --carpeta")},
      {"codigo_sin_carpeta", {"codigo"}, {}, 2, linea("falta --carpeta con el fichero .f32")},
      {"codigo_ilegible", {"codigo", "--carpeta", "/no/existe.f32"}, {}, 2, linea("No such file or directory")},
      {"relanzar_se_lleva_el_resto", {"sellar", "--relanzar", "/bin/shell", "--carpeta", "x"}, {}, 2, linea("falta --carpeta")},
      {"argumento_no_utf8", {"sellar", "--carpeta", "a\xc3("}, {}, 2, linea("el argumento 3 no es UTF-8 válido")},
      {"suspender_pid_0", {"suspender", "--pid", "0"}, {}, 2, linea("--pid 0 no es un proceso que se pueda suspender")},
      {"suspender_pid_2a31", {"suspender", "--pid", "2147483648"}, {}, 2, linea("--pid 2147483648 no es un proceso que se pueda suspender")},
      {"suspender_pid_2a32_menos_1", {"suspender", "--pid", "+4294967295"}, {}, 2, linea("--pid 4294967295 no es un proceso que se pueda suspender")},
  };
}

class Linea : public ::testing::TestWithParam<Caso> {};

TEST_P(Linea, EstadoYMensajeExactos) {
  const Caso& c = GetParam();
  const auto s = apoyo::kesp(c.argv, Entorno{c.entorno});
  EXPECT_EQ(s.estado, c.estado);
  EXPECT_EQ(s.error, c.error);
  // A refused command line must leave standard output empty, so a caller reading JSON from it
  // never receives part of an answer.
  EXPECT_EQ(s.salida, "");
}

// The generator names each test after its row, so a single case can be picked with a filter
// instead of by its index.
INSTANTIATE_TEST_SUITE_P(Tabla, Linea, ::testing::ValuesIn(casos()),
                         [](const auto& info) { return std::string(info.param.nombre); });

TEST(Version, PrimerArgumentoGanaAloQueSigue) {
  // "--raro" would be an error in any other command line, but nothing after a leading "--version"
  // is examined. In second place "--version" is itself an unknown argument, as the table checks.
  for (const auto& argv : std::vector<std::vector<std::string>>{{"--version"}, {"--version", "--raro", "grabar"}}) {
    const auto s = apoyo::kesp(argv);
    EXPECT_EQ(s.estado, 0);
    // The same version string appears in the "capacidades" outputs below, so both change together.
    EXPECT_EQ(s.salida, "1.1.0\n");
    EXPECT_EQ(s.error, "");
  }
}

struct Salida {
  std::vector<std::string> argv;
  std::string salida;
};

// The outputs are compared as text and not as parsed JSON, so key order, spacing and the final
// newline are part of what is checked. The two "capacidades" rows differ only in the source: the
// simulated one makes "audioDelEquipo" available, and without the option it is not.
TEST(UnaVez, SalidasJson) {
  const std::vector<Salida> casos = {
      {{"capacidades", "--fuente", "simulada"},
       R"({"audioDelEquipo":"disponible","captura":true,"mimeType":"audio/webm;codecs=opus","version":"1.1.0"})"
       "\n"},
      {{"capacidades"},
       R"({"audioDelEquipo":"noDisponible","captura":true,"mimeType":"audio/webm;codecs=opus","version":"1.1.0"})"
       "\n"},
      {{"permisos"}, "{\"microfono\":\"granted\"}\n"},
      // Options are checked with every command and ignored by those that do not use them.
      {{"permisos", "--carpeta", "x", "--carpeta", "y", "--reanudar", "--reanudar"}, "{\"microfono\":\"granted\"}\n"},
      {{"dispositivos", "--fuente", "sistema"},
       R"({"audioDelEquipoPorOmision":"todo","entradas":[],"salidas":[]})"
       "\n"},
  };
  for (const auto& c : casos) {
    const auto s = apoyo::kesp(c.argv);
    // The command is added to the failure message because all rows share this one test and would
    // otherwise be hard to tell apart.
    EXPECT_EQ(s.estado, 0) << c.argv[0];
    EXPECT_EQ(s.salida, c.salida);
    EXPECT_EQ(s.error, "");
  }
}

}  // namespace
