// kesp-cliente against a recorder that lies: lines built to crash it or to reach the terminal
// through it. The channel is served by this test, which writes those lines itself.
#include <gtest/gtest.h>

#include <future>

#include "banco.h"
#include "control/cliente.h"

namespace control {
namespace {

using namespace prueba;

const std::string kCliente = std::string(KESP_BIN_DIR) + "/kesp-cliente";

// The client following events for `segundos` (or asking "estado" first), while `mentir` writes
// to its connection.
template <class Mentir>
apoyo::Salida contra(const std::vector<std::string>& args, Mentir mentir) {
  BancoPublicado b;
  std::vector<std::string> argv = {kCliente, b.carpeta.ruta};
  argv.insert(argv.end(), args.begin(), args.end());
  // The client runs on another thread because ejecutar returns only when the program has ended,
  // and this thread has to act as the recorder meanwhile.
  auto s = std::async(std::launch::async, [&] { return apoyo::ejecutar(argv, {{{"KESPKESP_SECRETO", kSecreto}}}); });
  // Waiting for the handshake yields the connection number and ensures that the lies go to an
  // admitted client.
  const auto n = b.esperar<Conectada>().conexion;
  mentir(b, n);
  return s.get();
}

// Searches for raw bytes that a terminal could act on: ESC, BEL, the one-character CSI U+009B, and
// the direction controls U+202E, U+2066 and U+200F.
bool sin_controles_crudos(const std::string& t) {
  for (const char* crudo : {"\x1b", "\x07", "\xc2\x9b", "\xe2\x80\xae", "\xe2\x81\xa6", "\xe2\x80\x8f"})
    if (t.find(crudo) != std::string::npos) return false;
  return true;
}

TEST(ClienteHostil, UnaLineaAnidadaCientosDeMilesDeNivelesNoLoTumba) {
  const auto s = contra({"--durante", "1.5", "--sin-adios"}, [](Banco& b, std::uint64_t n) {
    // The brackets balance, so depth is the only problem; a parser that recursed once per level
    // could exhaust its stack.
    b.canal.enviar(n, std::string(300000, '[') + std::string(300000, ']') + "\n");
    // Two objects plus 33 arrays make 35 levels: valid JSON, yet the expected output below leaves
    // it out, so moderate nesting is refused as well.
    b.canal.enviar(n, "{\"datos\":{\"id\":" + std::string(33, '[') + std::string(33, ']') + "},\"evento\":\"x\"}\n");
    b.canal.enviar(n, "{\"datos\":{\"sigo\":true},\"evento\":\"medida\"}\n");
  });
  EXPECT_EQ(s.estado, cliente::kBien) << "signal " << s.senal << ": " << s.error.substr(0, 500);
  // Only the third line is printed, which shows that the client kept reading after both bad ones.
  EXPECT_EQ(s.salida, "{\"datos\":{\"sigo\":true},\"evento\":\"medida\"}\n");
  EXPECT_NE(s.error.find("kesp-cliente: línea que no es JSON: [[[["), std::string::npos) << s.error.substr(0, 300);
  // The first line alone is 600,000 bytes, so the client may quote only its beginning.
  EXPECT_LT(s.error.size(), 1024u);
}

TEST(ClienteHostil, LoQueMandaElGrabadorSeImprimeEscapado) {
  // One hostile line with the exit status and the fragments expected in standard output and
  // standard error.
  struct Caso {
    std::vector<std::string> args;
    std::string linea;  // written after the client's first command, or right away
    int estado;
    std::string en_salida, en_errores;
  };
  // The first line is not JSON; the second is JSON with raw direction controls inside a string. In
  // the third the escapes are plain text on the wire but become real control characters once
  // parsed, so the client must escape them again. The fourth has an object where the error text
  // would be, and it is printed as JSON.
  const std::vector<Caso> casos = {
      {{"--durante", "1", "--sin-adios"}, "\x1b]0;titulo\x07\x1b[2J no es json \xe2\x80\xae\xc2\x9b", cliente::kBien, "",
       "línea que no es JSON: \\u001b]0;titulo\\u0007\\u001b[2J no es json \\u202e\\u009b"},
      {{"--durante", "1", "--sin-adios"},
       R"({"datos":{"t":"a)" "\xe2\x80\xae" "b" "\xc2\x9b" "c" "\xe2\x81\xa6" "d" "\xe2\x80\x8f" R"("},"evento":"x"})",
       cliente::kBien, R"({"datos":{"t":"a\u202eb\u009bc\u2066d\u200f"},"evento":"x"})", ""},
      {{"estado", "--sin-adios"},
       R"({"error":"no\u001b]0;t\u0007 \u202e","id":1,"ok":false})", cliente::kRechazada, "",
       "rechazada: no\\u001b]0;t\\u0007 \\u202e"},
      {{"estado", "--sin-adios"}, R"({"error":{"x":"\u009b"},"id":1,"ok":false})", cliente::kRechazada, "",
       "rechazada: {\"x\":\"\\u009b\"}"},
  };
  for (const Caso& c : casos) {
    const auto s = contra(c.args, [&](Banco& b, std::uint64_t n) {
      // The reply carries id 1, so it is held back until the client has sent the command it
      // answers.
      if (c.args[0] == "estado") b.esperar<Orden>();
      b.canal.enviar(n, c.linea + "\n");
    });
    EXPECT_EQ(s.estado, c.estado) << c.linea << ": " << s.error;
    EXPECT_TRUE(sin_controles_crudos(s.salida)) << s.salida;
    EXPECT_TRUE(sin_controles_crudos(s.error)) << s.error;
    if (!c.en_salida.empty()) {
      EXPECT_NE(s.salida.find(c.en_salida), std::string::npos) << s.salida;
    }
    EXPECT_NE(s.error.find(c.en_errores), std::string::npos) << s.error;
    // What the client printed is still the JSON that came.
    if (!s.salida.empty()) {
      // With exceptions turned off, bad text gives a discarded value, so a failure shows the
      // output instead of throwing.
      EXPECT_FALSE(comun::Json::parse(s.salida, nullptr, false).is_discarded()) << s.salida;
    }
  }
}

}  // namespace
}  // namespace control
