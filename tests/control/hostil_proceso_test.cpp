// Any local process can connect to the control channel. One that opens connections and never
// says hello must not take the descriptors the recording needs for its next chunk file.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "apoyo/grabacion.h"
#include "comun/fd.h"

namespace {

using namespace apoyo;
using Reloj = std::chrono::steady_clock;

// A shell that sets descriptor limits with `ulimit` and then runs the recorder in its place.
std::vector<std::string> con_ulimit(const std::string& opciones) {
  return {"/bin/sh", "-c", "ulimit " + opciones + " && exec \"$@\"", "sh"};
}

std::optional<std::uint16_t> puerto_publicado(const std::string& carpeta) {
  for (int i = 0; i < 1000; ++i) {
    const auto v = comun::Json::parse(leer_archivo(carpeta + "/canal.json"), nullptr, false);
    if (v.is_object() && v.contains("puerto")) return v["puerto"].get<std::uint16_t>();
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// A connection attempt that never waits, so a full backlog cannot stall the flood.
comun::Fd conectar_sin_esperar(std::uint16_t puerto) {
  comun::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_port = htons(puerto);
  dir.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(s.get(), reinterpret_cast<const sockaddr*>(&dir), sizeof dir);  // EINPROGRESS is fine
  return s;
}

// The soft and hard "Max open files" of a running process.
std::pair<std::string, std::string> limites_de_descriptores(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
  for (std::string linea; std::getline(f, linea);) {
    if (!linea.starts_with("Max open files")) continue;
    std::istringstream campos(linea.substr(std::string("Max open files").size()));
    std::string blando, duro;
    campos >> blando >> duro;
    return {blando, duro};
  }
  return {};
}

TEST(Aforo, UnaRiadaDeConexionesMudasNoParaLaGrabacion) {
  // 256 descriptors in all: without a cap, ~80 silent connections would take them.
  Grabacion g({}, std::nullopt, {}, con_ulimit("-n 256"));
  const auto puerto = puerto_publicado(g.carpeta);
  ASSERT_TRUE(puerto);

  // 400 connections that never speak, each one reopened as soon as the recorder closes it, for
  // 15 s: the recording seals its first chunk and opens the next one meanwhile.
  std::vector<comun::Fd> mudas(400);
  const auto hasta = Reloj::now() + 15s;
  std::size_t reabiertas = 0;
  while (Reloj::now() < hasta) {
    std::vector<pollfd> p;
    for (auto& m : mudas) {
      if (!m) {
        m = conectar_sin_esperar(*puerto);
        ++reabiertas;
      }
      p.push_back({m.get(), POLLIN, 0});
    }
    ::poll(p.data(), p.size(), 50);
    for (std::size_t i = 0; i < p.size(); ++i)
      if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) mudas[i].cerrar();
  }
  EXPECT_GT(reabiertas, mudas.size());  // the recorder did turn connections away
  ASSERT_FALSE(g.esperar(0ms)) << g.registro();
  mudas.clear();

  // The shell still gets in (the silent ones are gone), and the recording is whole.
  Cliente c = g.conectar();
  const auto r = c.pedir("parar");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ok"], true) << *r;
  const auto fin = g.esperar(10s);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->estado, 0) << g.registro();
  EXPECT_GE(g.trozos(1).size(), 2u);
  EXPECT_FALSE(contiene(g.registro(), "escritura:")) << g.registro();
}

TEST(Peticiones, LoQueMandaUnClienteNoFalsificaLineasDelRegistro) {
  Grabacion g;
  Cliente c = g.conectar();
  const auto r = c.pedir("x\n1700000000000 sellada");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ok"], false);
  ASSERT_TRUE(c.pedir("elegirEntrada", {{"id", "mic\r\n1700000000000 descartada\u001b[2J"}}));
  ASSERT_TRUE(c.pedir("parar"));
  ASSERT_TRUE(g.esperar(10s));
  const std::string log = g.registro();
  EXPECT_TRUE(contiene(log, R"( x\n1700000000000 sellada: orden desconocida: x\n1700000000000 sellada)")) << log;
  EXPECT_TRUE(contiene(log, R"( micrófono elegido: mic\r\n1700000000000 descartada\u001b[2J)")) << log;
  std::istringstream lineas(log);
  for (std::string l; std::getline(lineas, l);) {
    EXPECT_FALSE(l.starts_with("1700000000000")) << l;
    EXPECT_EQ(l.find('\r'), std::string::npos) << l;
  }
}

TEST(Peticiones, UnIdAnidadoMilesDeNivelesNoTumbaAlGrabador) {
  // A 1 MiB stack for the engine's thread, as tight as some systems give: without a bound on the
  // nesting, copying and writing out the "id" of the reply recurses past it.
  Grabacion g({}, std::nullopt, {}, con_ulimit("-s 1024"));
  Cliente c = g.conectar();
  // As deep as one line of 64 KiB can nest.
  const std::size_t niveles = (65536 - 32) / 2;
  c.enviar_linea("{\"orden\":\"estado\",\"id\":" + std::string(niveles, '[') + std::string(niveles, ']') + "}");
  const auto r = c.pedir("estado");
  ASSERT_TRUE(r) << g.registro();
  EXPECT_EQ((*r)["ok"], true);
  ASSERT_TRUE(c.pedir("parar"));
  const auto fin = g.esperar(10s);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->estado, 0);
}

TEST(Aforo, ElLimiteBlandoDeDescriptoresSubeAlDuro) {
  Grabacion g({}, std::nullopt, {}, con_ulimit("-Sn 64"));
  ASSERT_TRUE(puerto_publicado(g.carpeta));
  const auto [blando, duro] = limites_de_descriptores(g.hijo.pid);
  ASSERT_NE(duro, "");
  ASSERT_NE(duro, "64");  // otherwise there is nothing to raise
  EXPECT_EQ(blando, duro);
}

}  // namespace
