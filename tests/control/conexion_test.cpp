#include "control/conexion.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "banco.h"
#include "comun/descriptores.h"
#include "comun/hilo_unido.h"
#include "control/aforo.h"
#include "control/cupo.h"
#include "control/lineas.h"
#include "control/peticion.h"

namespace control {
namespace {

using namespace prueba;
using Reloj = std::chrono::steady_clock;

TEST(Saludo, AdmiteElSecretoConOtrosMiembros) {
  Banco b;
  Cliente c(b.canal.puerto);
  c.escribir("  {\"otro\":[1,2],\"hola\":\"" + kSecreto + "\"}\r\n");
  EXPECT_EQ(b.esperar<Conectada>().conexion, 1u);
  EXPECT_EQ(b.canal.cuantas(), 1u);
}

TEST(Saludo, RechazaSinResponderNiAvisar) {
  std::string cambiado = kSecreto;
  cambiado[5] ^= 1;
  const std::vector<std::string> malos = {
      "{\"hola\":12345}",
      "{}",
      "[]",
      "\"" + kSecreto + "\"",
      "hola " + kSecreto,
      "{\"hola\":\"" + cambiado + "\"}",
      "{\"hola\":\"" + kSecreto + "x\"}",
      "{\"hola\":\"" + kSecreto.substr(0, kSecreto.size() - 1) + "\"}",
      "{\"hola\":\"\"}",
      "\xff\xfe",
  };
  Banco b;
  for (const auto& primera : malos) {
    Cliente c(b.canal.puerto);
    c.escribir(primera + "\n");
    EXPECT_TRUE(c.termina_sin_mas()) << primera;
  }
  // Refused connections reached nobody, but each used up a number.
  EXPECT_FALSE(b.siguiente(50ms));
  EXPECT_EQ(b.canal.cuantas(), 0u);
  Cliente bueno(b.canal.puerto);
  bueno.saludar();
  EXPECT_EQ(b.esperar<Conectada>().conexion, malos.size() + 1);
}

TEST(Saludo, UnClienteMudoOLentoSeCierraAlAcabarSuPlazo) {
  Banco b;
  const auto t0 = Reloj::now();
  Cliente mudo(b.canal.puerto), goteo(b.canal.puerto);
  // One byte of a correct handshake every 400 ms: each read is in time, the whole line is not.
  const std::string saludo = "{\"hola\":\"" + kSecreto + "\"}\n";
  comun::HiloUnido gotear([&](comun::Parada parar) {
    for (char ch : saludo) {
      if (parar.pedida() || ::send(goteo.fd.get(), &ch, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(400ms);
    }
  });
  EXPECT_TRUE(mudo.termina_sin_mas(15000ms));
  EXPECT_TRUE(goteo.termina_sin_mas(15000ms));
  const auto tardo = Reloj::now() - t0;
  EXPECT_GE(tardo, kEsperaSaludo - 200ms);
  EXPECT_LE(tardo, kEsperaSaludo + 5000ms);
  EXPECT_FALSE(b.siguiente(0ms));
}

// Every hello place taken by silent connections: a new one still gets in, and the oldest silent
// one makes room for it.
TEST(Aforo, UnaConexionNuevaEchaALaMasViejaQueCalla) {
  Banco b;
  std::vector<Cliente> mudos;
  for (int i = 0; i < kMaximoEnSaludo; ++i) mudos.emplace_back(b.canal.puerto);
  std::this_thread::sleep_for(200ms);  // all accepted
  Cliente bueno(b.canal.puerto);
  bueno.saludar();
  EXPECT_EQ(b.esperar<Conectada>().conexion, kMaximoEnSaludo + 1u);
  EXPECT_TRUE(mudos.front().termina_sin_mas(3000ms));  // long before its hello time was up
  EXPECT_FALSE(mudos.back().termina_sin_mas(300ms));  // the others wait on
  // A silent newcomer makes room the same way; the admitted connection is no longer in its hello.
  Cliente otro(b.canal.puerto);
  EXPECT_TRUE(mudos[1].termina_sin_mas(3000ms));
  bueno.escribir("{\"orden\":\"estado\"}\n");
  EXPECT_EQ(b.esperar<Orden>().orden, "estado");
}

TEST(Aforo, LasConexionesEnTotalTienenTope) {
  comun::subir_limite_de_descriptores();  // four descriptors per admitted connection in this process
  Banco b;
  std::vector<Cliente> dentro;
  for (int i = 0; i < kMaximoConexiones; ++i) dentro.push_back(b.admitido());
  Cliente de_mas(b.canal.puerto);
  de_mas.saludar();
  EXPECT_TRUE(de_mas.termina_sin_mas(3000ms));
  EXPECT_FALSE(b.siguiente(50ms));
  EXPECT_EQ(b.canal.cuantas(), static_cast<std::size_t>(kMaximoConexiones));
  // A connection that ends frees its place once both of its threads are gone.
  dentro.front().escribir("{\"orden\":\"adios\"}\n");
  EXPECT_TRUE(b.esperar<Desconectada>().adios);
  EXPECT_TRUE(dentro.front().termina_sin_mas());
  std::this_thread::sleep_for(200ms);
  Cliente otro(b.canal.puerto);
  otro.saludar();
  EXPECT_EQ(b.esperar<Conectada>().conexion, kMaximoConexiones + 2u);
}

Orden orden_de(Banco& b) { return b.esperar<Orden>(); }

TEST(Lineas, RecortaBlancosEIgnoraLoQueNoEsJson) {
  Banco b;
  Cliente c = b.admitido();
  c.escribir("   {\"orden\":\"rotar\",\"id\":7}\t\r\n");
  c.escribir("\n");
  c.escribir("esto no es json\n");
  c.escribir("\xc2\xa0\xe3\x80\x80{\"orden\":\"pausar\",\"id\":\"a\"}\xe2\x80\xa8\n");  // NBSP, U+3000, U+2028
  Orden o = orden_de(b);
  EXPECT_EQ(o.conexion, 1u);
  EXPECT_EQ(o.orden, "rotar");
  EXPECT_EQ(o.id, 7);
  EXPECT_EQ(o.peticion, (comun::Json{{"orden", "rotar"}, {"id", 7}}));
  o = orden_de(b);  // the empty and the non-JSON lines left no trace
  EXPECT_EQ(o.orden, "pausar");
  EXPECT_EQ(o.id, "a");
}

TEST(Lineas, UnaLineaLargaLlegaEnTrozos) {
  Banco b;
  Cliente c = b.admitido();
  // Piece one is exactly 65 536 bytes. In the next 65 536 the 3-byte U+3000 would straddle the
  // cut: it is held back whole for piece three, so valid text never breaks the connection.
  std::string uno = "{\"orden\":\"uno\"}";
  uno.resize(kMaximoLinea, ' ');
  const std::string dos = std::string(kMaximoLinea - 1, ' ') + "\xe3\x80\x80{\"orden\":\"dos\"}\n";
  c.escribir(uno + dos + "{\"orden\":\"tres\"}\n");
  EXPECT_EQ(orden_de(b).orden, "uno");
  EXPECT_EQ(orden_de(b).orden, "dos");
  EXPECT_EQ(orden_de(b).orden, "tres");
}

TEST(Lineas, UtfInvalidoTerminaComoUnCierre) {
  Banco b;
  Cliente c = b.admitido();
  c.escribir("{\"orden\":\"antes\"}\n{\"orden\":\"\xc3\x28\"}\n{\"orden\":\"despues\"}\n");
  EXPECT_EQ(orden_de(b).orden, "antes");
  const auto d = b.esperar<Desconectada>();
  EXPECT_EQ(d.conexion, 1u);
  EXPECT_FALSE(d.adios);
  EXPECT_TRUE(c.termina_sin_mas());
  EXPECT_EQ(b.canal.cuantas(), 0u);
}

TEST(Peticiones, AdiosSoloEnMinusculasYValoresQueNoSonOrdenes) {
  Banco b;
  Cliente c = b.admitido();
  c.escribir("{\"orden\":\"Adios\"}\n[1,2]\n{\"id\":5}\n{\"orden\":3,\"id\":[\"x\"]}\n\"adios\"\n");
  struct Caso {
    const char* orden;
    comun::Json id;
  };
  for (const Caso& caso : {Caso{"Adios", nullptr}, Caso{"", nullptr}, Caso{"", 5}, Caso{"", {"x"}}, Caso{"", nullptr}}) {
    const Orden o = orden_de(b);
    EXPECT_EQ(o.orden, caso.orden);
    EXPECT_EQ(o.id, caso.id) << o.peticion;
  }
  c.escribir("{\"orden\":\"adios\",\"id\":9}\n{\"orden\":\"nunca\"}\n");
  const auto d = b.esperar<Desconectada>();
  EXPECT_TRUE(d.adios);
  EXPECT_TRUE(c.termina_sin_mas());
  EXPECT_FALSE(b.siguiente(50ms));
}

TEST(Peticiones, LoAnidadoDeMasSeIgnora) {
  Banco b;
  Cliente c = b.admitido();
  const auto anidado = [](std::size_t niveles, const std::string& dentro = "") {
    return "{\"orden\":\"estado\",\"id\":" + std::string(niveles - 1, '[') + dentro +
           std::string(niveles - 1, ']') + "}\n";
  };
  // Brackets inside strings do not count; 32 levels pass, 33 or 30 000 do not.
  c.escribir(anidado(kProfundidadMaxima, "\"[[[{{{\\\"]]]\""));
  c.escribir(anidado(kProfundidadMaxima + 1));
  c.escribir(anidado(30000));
  c.escribir("{\"orden\":\"despues\"}\n");
  const Orden o = orden_de(b);
  EXPECT_EQ(o.orden, "estado");
  EXPECT_EQ(profundidad(comun::compacto(o.id)), kProfundidadMaxima - 1);
  EXPECT_EQ(orden_de(b).orden, "despues");
}

// A client that sends faster than the engine serves: its requests wait in the inbox only up to a
// bound; the rest wait in the socket until the engine has served some.
TEST(Peticiones, UnaConexionTieneUnTopeDePeticionesEsperandoAlMotor) {
  Banco b;
  Cliente c = b.admitido();
  constexpr std::size_t kEnviadas = 100;
  for (std::size_t i = 0; i < kEnviadas; ++i) c.escribir("{\"orden\":\"x\"}\n");
  std::this_thread::sleep_for(300ms);
  std::vector<Mensaje> en_espera;  // held, as an engine still serving them would
  while (auto m = b.siguiente(0ms)) en_espera.push_back(std::move(*m));
  EXPECT_EQ(en_espera.size(), kPeticionesEnEspera);
  en_espera.clear();  // served: the rest come
  std::size_t resto = 0;
  while (b.siguiente(1000ms)) ++resto;
  EXPECT_EQ(resto, kEnviadas - kPeticionesEnEspera);
}

TEST(Peticiones, UnCierreSinAdiosSeAvisaSinAdios) {
  Banco b;
  { Cliente c = b.admitido(); }
  const auto d = b.esperar<Desconectada>();
  EXPECT_EQ(d.conexion, 1u);
  EXPECT_FALSE(d.adios);
  EXPECT_EQ(b.canal.cuantas(), 0u);
}

TEST(Difusion, TodosRecibenLosEventosEnOrdenYLaRespuestaSoloSuDestino) {
  Banco b;
  Cliente uno = b.admitido(), dos = b.admitido();
  for (int i = 0; i < 200; ++i) {
    b.canal.emitir("medida", {{"n", i}});
    if (i == 100) b.canal.enviar(2, "{\"id\":1,\"ok\":true}\n");
  }
  for (int i = 0; i < 200; ++i) {
    const std::string evento = "{\"datos\":{\"n\":" + std::to_string(i) + "},\"evento\":\"medida\"}";
    EXPECT_EQ(uno.linea(), evento);
    EXPECT_EQ(dos.linea(), evento);
    if (i == 100) {
      EXPECT_EQ(dos.linea(), "{\"id\":1,\"ok\":true}");
    }
  }
  EXPECT_FALSE(uno.linea(50ms));
  EXPECT_FALSE(dos.linea(50ms));
}

// What start-up broadcasts before any shell could connect (a resumption's sealed chunks) waits
// for the first connection; once the engine runs, a broadcast with nobody there reaches no one.
TEST(Difusion, LoDelArranqueEsperaALaPrimeraConexion) {
  Banco b;
  for (int i = 0; i < 3; ++i) b.canal.emitir("trozo", {{"indice", i}});
  b.canal.arrancado();
  b.canal.emitir("medida", {{"n", 0}});  // nobody there once running: lost, as before
  Cliente uno = b.admitido();
  b.canal.emitir("medida", {{"n", 1}});
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(uno.linea(), "{\"datos\":{\"indice\":" + std::to_string(i) + "},\"evento\":\"trozo\"}");
  EXPECT_EQ(uno.linea(), "{\"datos\":{\"n\":1},\"evento\":\"medida\"}");
  Cliente dos = b.admitido();  // given once, to the first
  b.canal.emitir("medida", {{"n", 2}});
  EXPECT_EQ(dos.linea(), "{\"datos\":{\"n\":2},\"evento\":\"medida\"}");
  EXPECT_EQ(uno.linea(), "{\"datos\":{\"n\":2},\"evento\":\"medida\"}");
}

// Held lines are bounded: a start-up that broadcasts without end keeps only the first ones.
TEST(Difusion, LoDelArranqueTieneTope) {
  Banco b;
  for (std::size_t i = 0; i < 2 * kCapacidadCola; ++i) b.canal.emitir("medida", {{"n", i}});
  Cliente uno = b.admitido();
  std::size_t n = 0;
  while (auto l = uno.linea(300ms)) {
    EXPECT_EQ(*l, "{\"datos\":{\"n\":" + std::to_string(n) + "},\"evento\":\"medida\"}");
    ++n;
  }
  EXPECT_GT(n, 0u);
  EXPECT_LT(n, kCapacidadCola);
}

TEST(Difusion, UnClienteQueNoLeeSeDescartaSinFrenarAlMotorNiALosDemas) {
  Banco b;
  Cliente lento(b.canal.puerto);
  const int pequeno = 4096;  // small buffers: the queue, not the kernel, holds the backlog
  ::setsockopt(lento.fd.get(), SOL_SOCKET, SO_RCVBUF, &pequeno, sizeof pequeno);
  lento.saludar();
  ASSERT_EQ(b.esperar<Conectada>().conexion, 1u);
  Cliente rapido = b.admitido();

  std::atomic<int> recibidas = 0;
  comun::HiloUnido lector([&] {
    while (auto l = rapido.linea(10000ms)) {
      if (l->find("\"fin\"") != std::string::npos) break;
      ++recibidas;
    }
  });
  const comun::Json datos = {{"relleno", std::string(1000, 'x')}};
  std::vector<Reloj::duration> tiempos;
  int emitidas = 0;
  while (b.canal.cuantas() == 2 && emitidas < 200000) {
    const auto t0 = Reloj::now();
    b.canal.emitir("medida", datos);
    tiempos.push_back(Reloj::now() - t0);
    ++emitidas;
    while (emitidas - recibidas > 256) std::this_thread::sleep_for(100us);  // the reader keeps up
  }
  ASSERT_EQ(b.canal.cuantas(), 1u) << "the slow client was never dropped";
  EXPECT_GT(emitidas, static_cast<int>(kCapacidadCola));
  const auto d = b.esperar<Desconectada>();
  EXPECT_EQ(d.conexion, 1u);
  EXPECT_FALSE(d.adios);
  for (int i = 0; i < 10; ++i) b.canal.emitir("medida", datos);
  b.canal.emitir("fin", nullptr);
  lector.join();
  EXPECT_EQ(recibidas, emitidas + 10);
  std::sort(tiempos.begin(), tiempos.end());
  const auto us = [&](double q) {
    return std::chrono::duration<double, std::micro>(tiempos[static_cast<std::size_t>(q * (tiempos.size() - 1))]).count();
  };
  std::printf("[ medida ] %d events until the slow client was dropped; emitir p50 %.1f us, p99 %.1f us, max %.1f us\n",
              emitidas, us(0.5), us(0.99), us(1.0));
}

TEST(Cerrar, CadaClienteRecibeLoEncoladoYLuegoElFin) {
  Banco b;
  Cliente uno = b.admitido(), dos = b.admitido();
  for (int i = 0; i < 50; ++i) b.canal.emitir("estado", i);
  b.canal.cerrar();
  EXPECT_EQ(b.canal.cuantas(), 0u);
  for (Cliente* c : {&uno, &dos}) {
    for (int i = 0; i < 50; ++i)
      EXPECT_EQ(c->linea(), "{\"datos\":" + std::to_string(i) + ",\"evento\":\"estado\"}");
    EXPECT_TRUE(c->termina_sin_mas());
  }
  std::set<std::uint64_t> idas;
  for (int i = 0; i < 2; ++i) {
    const auto d = b.esperar<Desconectada>();
    EXPECT_FALSE(d.adios);
    idas.insert(d.conexion);
  }
  EXPECT_EQ(idas, (std::set<std::uint64_t>{1, 2}));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(b.carpeta.ruta) / "canal.json"));
  b.canal.emitir("estado", 99);  // reaches nobody, harms nothing
}

std::string leer_enlace(const std::string& ruta) {
  char buf[256];
  const ssize_t n = ::readlink(ruta.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

TEST(Recursos, HilosConNombreYSocketsQueNoSeHeredan) {
  Banco b;
  Cliente c = b.admitido();
  const auto nombres = [] {
    std::set<std::string> r;
    for (const auto& tarea : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(tarea.path() / "comm");
      std::string nombre;
      std::getline(comm, nombre);
      r.insert(nombre);
    }
    return r;
  };
  const std::set<std::string> esperados = {"canal", "canal-1", "canal-1-salida"};
  std::set<std::string> vistos;
  for (int i = 0; i < 500 && !std::ranges::includes(vistos = nombres(), esperados); ++i)
    std::this_thread::sleep_for(10ms);  // the writer names itself once it runs
  for (const auto& n : esperados) EXPECT_TRUE(vistos.contains(n)) << n;

  int sockets = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename());
    if (!leer_enlace(e.path()).starts_with("socket:")) continue;
    ++sockets;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
  }
  EXPECT_GE(sockets, 5);  // listener, client, and the connection's three handles
}

}  // namespace
}  // namespace control
