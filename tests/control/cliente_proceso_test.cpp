// The command-line client, run as a real program against a channel served by this test.
#include <gtest/gtest.h>

#include "banco.h"
#include "control/cliente.h"

namespace control {
namespace {

using namespace prueba;

const std::string kCliente = std::string(KESP_BIN_DIR) + "/kesp-cliente";

apoyo::Salida cliente(const std::vector<std::string>& args, std::optional<std::string> secreto = kSecreto) {
  std::vector<std::string> argv = {kCliente};
  argv.insert(argv.end(), args.begin(), args.end());
  return apoyo::ejecutar(argv, {{{"KESPKESP_SECRETO", secreto}}});
}

std::vector<comun::Json> lineas_json(const std::string& salida) {
  std::vector<comun::Json> r;
  std::size_t desde = 0;
  for (std::size_t fin; (fin = salida.find('\n', desde)) != std::string::npos; desde = fin + 1)
    r.push_back(comun::Json::parse(salida.substr(desde, fin - desde)));
  EXPECT_EQ(desde, salida.size()) << "output ends mid-line";
  return r;
}

TEST(Cliente, EnviaOrdenesImprimeRespuestasYSeDespide) {
  Banco b;
  MotorDePrueba motor(b);
  const auto s = cliente({b.carpeta.ruta, "estado", R"({"orden":"rotar","id":"r1","extra":[1]})"});
  EXPECT_EQ(s.estado, cliente::kBien) << s.error;
  EXPECT_EQ(s.error, "");
  const auto lineas = lineas_json(s.salida);
  ASSERT_EQ(lineas.size(), 2u) << s.salida;
  EXPECT_EQ(lineas[0], (comun::Json{{"id", 1}, {"ok", true}, {"orden", "estado"}}));
  EXPECT_EQ(lineas[1], (comun::Json{{"id", "r1"}, {"ok", true}, {"orden", "rotar"}}));
  EXPECT_EQ(s.salida.find(kSecreto), std::string::npos);
  EXPECT_EQ(motor.lo_visto(4),
            (std::vector<std::string>{"conectada 1", "orden estado", "orden rotar", "desconectada 1 adios"}));
}

TEST(Cliente, SigueLosEventosElTiempoPedido) {
  Banco b;
  MotorDePrueba motor(b, 10ms);
  const auto s = cliente({b.carpeta.ruta, "--durante", "0.5", "--sin-adios"});
  EXPECT_EQ(s.estado, cliente::kBien) << s.error;
  const auto lineas = lineas_json(s.salida);
  ASSERT_GE(lineas.size(), 10u);
  for (std::size_t i = 1; i < lineas.size(); ++i) {
    EXPECT_EQ(lineas[i]["evento"], "medida");
    EXPECT_EQ(lineas[i]["datos"]["n"], lineas[i - 1]["datos"]["n"].get<int>() + 1);
  }
  EXPECT_EQ(motor.lo_visto(2).back(), "desconectada 1");
}

TEST(Cliente, ErroresClaros) {
  Banco b;
  apoyo::CarpetaTemporal vacia;
  apoyo::CarpetaTemporal muerta;
  apoyo::escribir_archivo(muerta.ruta + "/canal.json", "{\"pid\":1,\"puerto\":1}");  // nobody listens on 1
  struct Caso {
    std::vector<std::string> args;
    std::optional<std::string> secreto;
    int estado;
    std::string mensaje;
  };
  const std::vector<Caso> casos = {
      {{vacia.ruta, "estado"}, kSecreto, cliente::kFallo, "no hay canal.json en " + vacia.ruta},
      {{muerta.ruta, "estado"}, kSecreto, cliente::kFallo, "conexión rechazada en 127.0.0.1:1"},
      {{b.carpeta.ruta, "estado"}, kSecreto + "x", cliente::kCerradaPorElGrabador, "el grabador cerró la conexión"},
      {{b.carpeta.ruta, "estado"}, std::nullopt, cliente::kUso, "KESPKESP_SECRETO no está definido"},
      {{b.carpeta.ruta, "[1]"}, kSecreto, cliente::kUso, "orden no válida"},
      {{b.carpeta.ruta, "{\"orden\":"}, kSecreto, cliente::kUso, "no es un objeto JSON"},
      {{b.carpeta.ruta, "--durante"}, kSecreto, cliente::kUso, "--durante necesita unos segundos"},
      {{}, kSecreto, cliente::kUso, "falta la carpeta"},
  };
  for (const auto& c : casos) {
    const auto s = cliente(c.args, c.secreto);
    EXPECT_EQ(s.estado, c.estado) << c.mensaje << ": " << s.error;
    EXPECT_NE(s.error.find("kesp-cliente: " + c.mensaje), std::string::npos) << s.error;
    EXPECT_EQ(s.error.find(kSecreto), std::string::npos);
    EXPECT_EQ(s.salida, "");
  }
}

TEST(Cliente, SinRespuestaEsUnFallo) {
  Banco b;  // nobody reads the inbox
  const auto s = cliente({b.carpeta.ruta, "estado", "--espera", "0.3"});
  EXPECT_EQ(s.estado, cliente::kFallo);
  EXPECT_NE(s.error.find("sin respuesta a {\"id\":1,\"orden\":\"estado\"}"), std::string::npos) << s.error;
}

}  // namespace
}  // namespace control
