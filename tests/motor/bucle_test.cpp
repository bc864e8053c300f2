// The engine loop under a clock the test drives: sleep with and without notice, a sleep that never
// came, the termination notice, message bursts, and the end of the run.
#include "motor/bucle.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "apoyo/banco_motor.h"
#include "apoyo/fallos.h"

namespace motor {
namespace {

namespace fs = std::filesystem;
using apoyo::BancoMotor;

// KESPKESP_SUSPENSION_FALLIDA_S for one test.
struct Variable {
  const char* nombre;
  std::optional<std::string> antes;
  Variable(const char* nombre, const char* valor) : nombre(nombre) {
    if (const char* v = std::getenv(nombre)) antes = v;
    ::setenv(nombre, valor, 1);
  }
  ~Variable() {
    if (antes) ::setenv(nombre, antes->c_str(), 1);
    else ::unsetenv(nombre);
  }
};

std::vector<diario::Hueco> huecos(const Motor& m, std::string_view motivo) {
  std::vector<diario::Hueco> r;
  for (const auto& h : m.escritor.diario.huecos)
    if (h.motivo == motivo) r.push_back(h);
  return r;
}

std::size_t sellados_en(const fs::path& parte) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(parte, ec))
    if (e.path().extension() == ".webm") ++n;
  return n;
}

// What a message sent now finds recorded: the loop makes every frame due by the clock before it
// serves a message (the clock's origin is the start of the run).
std::uint64_t al_reloj(const BancoMotor& b) { return static_cast<std::uint64_t>(b.reloj.ms()) / 20 * 20; }

// Both inputs deliver a quiet tone as time passes, like devices would.
void alimentar(BancoMotor& b) {
  for (auto* f : {b.micro, b.sistema}) {
    f->alimentada = true;
    f->valor = 0.05f;
  }
}

// --- sleep with notice --------------------------------------------------------------------------

struct Sueno {
  std::uint64_t dormido_ms;  // wall clock that passes while the monotonic clock stands
  bool nueva_parte;
};

void PrintTo(const Sueno& s, std::ostream* os) { *os << s.dormido_ms << " ms"; }

class SuenoAvisado : public testing::TestWithParam<Sueno> {};

TEST_P(SuenoAvisado, SellaParaAcusaYAlDespertarRegistraElHueco) {
  BancoMotor b({.sistema_activo = true});
  alimentar(b);
  b.reloj.dormido = 0;  // the system counts its sleeps too: the one told of is not counted twice
  Motor& m = b.m();
  std::uint64_t posicion = 0, pared_al_suspender = 0, pared_al_despertar = 0;

  b.reloj.en(1000, [&] {
    posicion = al_reloj(b);
    pared_al_suspender = b.reloj.pared;
    b.suspende();
    EXPECT_FALSE(b.acusado());
  });
  b.reloj.en(1040, [&] {
    // Sealed, saved, both sources stopped, the sleep let go; nothing more is produced.
    EXPECT_TRUE(b.acusado());
    EXPECT_TRUE(m.suspendido.has_value());
    EXPECT_FALSE(m.escritor.trozo.has_value());
    EXPECT_EQ(m.escritor.diario.tramas * 20, posicion);
    EXPECT_EQ(sellados_en(b.carpeta / "p1"), 1u);
    EXPECT_EQ(b.diario_en_disco().ultima_senal_ms, pared_al_suspender);
    for (auto* f : {b.micro, b.sistema}) {
      EXPECT_FALSE(f->corriendo);
      EXPECT_EQ(f->entrada_->estado.load(), mezclador::kParada);
    }
  });
  b.reloj.en(1100, [&] {
    EXPECT_EQ(m.capturado_ms(), posicion);
    b.reloj.pared += GetParam().dormido_ms;  // the machine sleeps: the monotonic clock stands
    *b.reloj.dormido += GetParam().dormido_ms;
    pared_al_despertar = b.reloj.pared;
    b.despierta();
  });
  b.reloj.en(1120, [&] {
    EXPECT_FALSE(m.suspendido.has_value());
    EXPECT_TRUE(b.micro->corriendo);
    EXPECT_TRUE(b.sistema->corriendo);
  });
  b.reloj.en(1600, [&] { b.enviar(apoyo::orden("parar")); });
  EXPECT_EQ(b.correr(), 0);

  const std::uint64_t ms = pared_al_despertar - pared_al_suspender;
  EXPECT_EQ(ms, GetParam().dormido_ms + 100);
  EXPECT_EQ(b.anotado("el equipo se suspende: se sella"), 1u);
  EXPECT_EQ(b.anotado(fmt::format("despierta tras {} ms", ms)), 1u);
  const auto h = huecos(m, "suspension");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].duracion_ms, ms);
  EXPECT_EQ(h[0].posicion_ms, posicion);
  EXPECT_EQ(m.escritor.diario.huecos.size(), 1u);  // no "paron": the frame clock restarted
  EXPECT_EQ(b.diario_en_disco().huecos, m.escritor.diario.huecos);

  const std::uint32_t parte = GetParam().nueva_parte ? 2 : 1;
  EXPECT_EQ(m.escritor.diario.parte, parte);
  EXPECT_EQ(b.anotado("parte 2"), GetParam().nueva_parte ? 1u : 0u);
  EXPECT_GT(sellados_en(b.carpeta / fmt::format("p{}", parte)), 0u);  // recording went on after waking
  EXPECT_GT(m.escritor.diario.tramas * 20, posicion);
  // Stopped for the sleep, started again after it.
  for (auto* f : {b.micro, b.sistema}) {
    EXPECT_EQ(f->arranques, 2);
    EXPECT_EQ(f->paradas, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Motor, SuenoAvisado,
                         testing::Values(Sueno{30'000, false}, Sueno{119'000, false}, Sueno{300'000, true}),
                         [](const auto& i) { return fmt::format("dormido_{}_ms", i.param.dormido_ms); });

TEST(Bucle, SuspendeRepetidoSoloAcusaYDespiertaSinSuspenderNoHaceNada) {
  BancoMotor b;
  Motor& m = b.m();
  std::optional<Suspendido> primero;
  b.reloj.en(500, [&] { b.despierta(); });  // awake already: ignored
  b.reloj.en(1000, [&] { b.suspende(); });
  b.reloj.en(1020, [&] {
    primero = m.suspendido;
    b.suspende();
  });
  b.reloj.en(1040, [&] {
    EXPECT_TRUE(b.acusado());
    ASSERT_TRUE(m.suspendido && primero);
    EXPECT_EQ(m.suspendido->pared_ms, primero->pared_ms);  // still the first notice's instant
  });
  b.reloj.en(1100, [&] { b.despierta(); });
  b.reloj.en(1200, [&] { b.enviar(apoyo::orden("parar")); });
  EXPECT_EQ(b.correr(), 0);
  EXPECT_EQ(b.anotado("el equipo se suspende: se sella"), 1u);
  EXPECT_EQ(b.anotado("despierta tras ", true), 1u);
  EXPECT_EQ(b.micro->paradas, 1);
}

// --- sleep without notice -----------------------------------------------------------------------

// Where the system keeps no count of its time asleep, a wall clock running ahead of the monotonic
// one stands for a sleep.

struct Salto {
  std::int64_t pared_ms;  // jump of the wall clock while the monotonic clock runs on
  bool despierta;
  bool nueva_parte;
};

void PrintTo(const Salto& s, std::ostream* os) { *os << s.pared_ms << " ms"; }

class SaltoDeReloj : public testing::TestWithParam<Salto> {};

TEST_P(SaltoDeReloj, MasDeDosSegundosEsUnSuenoSinAviso) {
  BancoMotor b;
  Motor& m = b.m();
  std::uint64_t posicion = 0;
  b.reloj.en(1000, [&] {
    posicion = al_reloj(b);  // the turn that finds the jump first makes the frames due at it
    b.reloj.pared = static_cast<std::uint64_t>(static_cast<std::int64_t>(b.reloj.pared) + GetParam().pared_ms);
  });
  b.reloj.en(2000, [&] { b.enviar(apoyo::orden("parar")); });
  EXPECT_EQ(b.correr(), 0);

  const std::string linea = fmt::format("despierta tras {} ms", GetParam().pared_ms);
  EXPECT_EQ(b.anotado(linea), GetParam().despierta ? 1u : 0u);
  EXPECT_EQ(b.anotado("despierta tras ", true), GetParam().despierta ? 1u : 0u);
  const auto h = huecos(m, "suspension");
  ASSERT_EQ(h.size(), GetParam().despierta ? 1u : 0u);
  if (GetParam().despierta) {
    EXPECT_EQ(h[0].duracion_ms, static_cast<std::uint64_t>(GetParam().pared_ms));
    EXPECT_EQ(h[0].posicion_ms, posicion);
  }
  EXPECT_EQ(m.escritor.diario.parte, GetParam().nueva_parte ? 2u : 1u);
  EXPECT_EQ(b.micro->arranques, GetParam().despierta ? 2 : 1);
  // The frame clock restarted on the spot: every 20 ms until the stop made exactly one frame.
  EXPECT_EQ(m.escritor.diario.tramas * 20, 2000u);
}

INSTANTIATE_TEST_SUITE_P(Motor, SaltoDeReloj,
                         testing::Values(Salto{2000, false, false}, Salto{2001, true, false},
                                         Salto{5000, true, false}, Salto{120'000, true, false},
                                         Salto{120'001, true, true}, Salto{-60'000, false, false}),
                         [](const auto& i) {
                           const auto ms = i.param.pared_ms;
                           return fmt::format("{}_{}_ms", ms < 0 ? "atras" : "adelante", ms < 0 ? -ms : ms);
                         });

// Where the system counts its time asleep, that count alone tells a sleep: a step of the wall
// clock (a time correction, a user setting the clock) is no sleep, however large.
struct Cambio {
  const char* nombre;
  std::int64_t pared_ms;    // step of the wall clock
  std::uint64_t dormido_ms;  // growth of the sleep counter
  bool despierta;
  bool nueva_parte;
};

void PrintTo(const Cambio& c, std::ostream* os) { *os << c.nombre; }

class ContadorDeSueno : public testing::TestWithParam<Cambio> {};

TEST_P(ContadorDeSueno, SoloElContadorDiceQueElEquipoDurmio) {
  const Cambio& c = GetParam();
  BancoMotor b;
  b.reloj.dormido = 7'000;  // slept before the run: never counted
  Motor& m = b.m();
  std::uint64_t posicion = 0;
  b.reloj.en(1000, [&] {
    posicion = al_reloj(b);
    b.reloj.pared = static_cast<std::uint64_t>(static_cast<std::int64_t>(b.reloj.pared) + c.pared_ms);
    *b.reloj.dormido += c.dormido_ms;
  });
  b.reloj.en(2000, [&] { b.enviar(apoyo::orden("parar")); });
  EXPECT_EQ(b.correr(), 0);

  EXPECT_EQ(b.anotado(fmt::format("despierta tras {} ms", c.dormido_ms)), c.despierta ? 1u : 0u);
  EXPECT_EQ(b.anotado("despierta tras ", true), c.despierta ? 1u : 0u);
  const auto h = huecos(m, "suspension");
  ASSERT_EQ(h.size(), c.despierta ? 1u : 0u);
  if (c.despierta) {
    EXPECT_EQ(h[0].duracion_ms, c.dormido_ms);
    EXPECT_EQ(h[0].posicion_ms, posicion);
  }
  EXPECT_EQ(m.escritor.diario.huecos.size(), h.size());  // nothing else either
  EXPECT_EQ(m.escritor.diario.parte, c.nueva_parte ? 2u : 1u);
  EXPECT_EQ(b.micro->arranques, c.despierta ? 2 : 1);
  EXPECT_EQ(m.escritor.diario.tramas * 20, 2000u);
}

INSTANTIATE_TEST_SUITE_P(Motor, ContadorDeSueno,
                         testing::Values(Cambio{"reloj_adelantado_una_hora", 3'600'000, 0, false, false},
                                         Cambio{"reloj_atrasado_una_hora", -3'600'000, 0, false, false},
                                         Cambio{"dos_segundos_dormido", 2000, 2000, false, false},
                                         Cambio{"dos_segundos_y_uno_dormido", 2001, 2001, true, false},
                                         Cambio{"cinco_minutos_dormido", 300'000, 300'000, true, true},
                                         // asleep while the clock was also set back: the counter holds
                                         Cambio{"dormido_con_el_reloj_atrasado", -3'600'000, 5000, true, false}),
                         [](const auto& i) { return std::string(i.param.nombre); });

// --- a sleep that never came --------------------------------------------------------------------

TEST(Bucle, SuspensionFallidaTrasElUmbral) {
  Variable v("KESPKESP_SUSPENSION_FALLIDA_S", "+3");
  BancoMotor b;
  alimentar(b);
  Motor& m = b.m();
  std::uint64_t sellado = 0;
  b.reloj.en(1000, [&] { b.suspende(); });
  b.reloj.en(1020, [&] { sellado = m.escritor.diario.tramas * 20; });
  b.reloj.en(3980, [&] {
    EXPECT_TRUE(m.suspendido.has_value());
    EXPECT_EQ(b.anotado("la suspensión no llegó a pasar"), 0u);
  });
  b.reloj.en(4100, [&] {
    EXPECT_FALSE(m.suspendido.has_value());
    EXPECT_TRUE(b.micro->corriendo);
  });
  b.reloj.en(5000, [&] { b.enviar(apoyo::orden("parar")); });
  EXPECT_EQ(b.correr(), 0);

  EXPECT_EQ(b.anotado("la suspensión no llegó a pasar"), 1u);
  const auto h = huecos(m, "suspension");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_GE(h[0].duracion_ms, 3000u);
  EXPECT_LE(h[0].duracion_ms, 3020u);
  EXPECT_EQ(h[0].posicion_ms, sellado);
  EXPECT_EQ(b.anotado(fmt::format("despierta tras {} ms", h[0].duracion_ms)), 1u);
  EXPECT_EQ(m.escritor.diario.parte, 1u);
  EXPECT_EQ(b.micro->arranques, 2);
  EXPECT_GT(m.escritor.diario.tramas * 20, sellado);  // recording resumed in the same part
}

TEST(Bucle, SuspensionConRelojDeParedAdelantadoEsperaADespierta) {
  Variable v("KESPKESP_SUSPENSION_FALLIDA_S", "3");
  BancoMotor b;
  Motor& m = b.m();
  b.reloj.en(1000, [&] { b.suspende(); });
  b.reloj.en(2000, [&] { b.reloj.pared += 10'000; });  // it did sleep; the wake-up notice is late
  b.reloj.en(6000, [&] {
    EXPECT_TRUE(m.suspendido.has_value());
    b.despierta();
  });
  b.reloj.en(6500, [&] { b.enviar(apoyo::orden("parar")); });
  EXPECT_EQ(b.correr(), 0);
  EXPECT_EQ(b.anotado("la suspensión no llegó a pasar"), 0u);
  EXPECT_EQ(b.anotado("despierta tras 15000 ms"), 1u);
  const auto h = huecos(m, "suspension");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].duracion_ms, 15'000u);
}

TEST(Bucle, UmbralEnormeDeSuspensionFallidaNoDesborda) {
  // × 1000 this wraps to 384 ms in 64 bits: the threshold must not.
  Variable v("KESPKESP_SUSPENSION_FALLIDA_S", "18446744073709552");
  BancoMotor b;
  b.reloj.en(1000, [&] { b.suspende(); });
  b.reloj.en(70'000, [&] {  // past the default 60 s
    EXPECT_TRUE(b.m().suspendido.has_value());
    b.despierta();
  });
  b.reloj.en(70'100, [&] { b.enviar(apoyo::orden("parar")); });
  EXPECT_EQ(b.correr(), 0);
  EXPECT_EQ(b.anotado("la suspensión no llegó a pasar"), 0u);
  EXPECT_EQ(b.anotado("despierta tras 69000 ms"), 1u);
}

TEST(Bucle, SuspensionFallidaSeLeeDelEntorno) {
  struct Caso {
    const char* valor;
    std::uint64_t s;
  };
  const Caso casos[] = {{"+30", 30},
                        {"30", 30},
                        {"0", 0},
                        {"007", 7},
                        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
                        {"18446744073709551616", 60},
                        {"99999999999999999999999", 60},
                        {"-5", 60},
                        {"", 60},
                        {"+", 60},
                        {"++3", 60},
                        {"abc", 60},
                        {" 30", 60},
                        {"30 ", 60},
                        {"3.5", 60},
                        {"\xff", 60}};
  for (const auto& c : casos) EXPECT_EQ(suspension_fallida_s(c.valor), c.s) << '"' << c.valor << '"';
  EXPECT_EQ(suspension_fallida_s(nullptr), 60u);
}

// A chunk's capture instant is the wall-clock moment its first frame fell due, though the loop
// makes frames a batch at a time.
TEST(Bucle, UnTrozoLlevaElMomentoEnQueVencioSuPrimeraTrama) {
  BancoMotor b;
  alimentar(b);
  const std::uint64_t inicio = b.reloj.pared;
  std::optional<std::uint64_t> capturado;
  b.reloj.en(500, [&] {
    if (b.m().escritor.trozo) capturado = b.m().escritor.trozo->capturado_en_ms;
    b.enviar(apoyo::orden("parar"));
  });
  EXPECT_EQ(b.correr(), 0);
  ASSERT_TRUE(capturado.has_value());
  EXPECT_EQ(*capturado, inicio + 20);
}

// --- termination --------------------------------------------------------------------------------

TEST(Bucle, TerminaSellaGuardaAcusaYSigue) {
  BancoMotor b;
  Motor& m = b.m();
  std::uint64_t posicion = 0, pared = 0;
  b.reloj.en(1000, [&] {
    posicion = al_reloj(b);
    pared = b.reloj.pared;
    b.termina();
  });
  b.reloj.en(1020, [&] {
    EXPECT_TRUE(b.acusado());
    EXPECT_EQ(m.escritor.diario.tramas * 20, posicion);
    EXPECT_EQ(sellados_en(b.carpeta / "p1"), 1u);
    const auto d = b.diario_en_disco();
    EXPECT_EQ(d.tramas * 20, posicion);
    EXPECT_EQ(d.ultima_senal_ms, pared);
    EXPECT_EQ(d.estado, diario::Estado::Recording);
  });
  b.reloj.en(2000, [&] {
    EXPECT_GT(m.capturado_ms(), posicion);  // the loop went on recording
    b.enviar(apoyo::orden("parar"));
  });
  EXPECT_EQ(b.correr(), 0);
  EXPECT_EQ(b.anotado("fin de la sesión del sistema: se sella"), 1u);
  EXPECT_TRUE(m.escritor.diario.huecos.empty());
  EXPECT_EQ(b.micro->paradas, 0);  // the sources keep running until the process ends
}

// --- messages -----------------------------------------------------------------------------------

TEST(Bucle, RafagaDeMensajesAntesDeProducir) {
  BancoMotor b;
  Motor& m = b.m();
  std::uint64_t antes = 0;
  int mensajes = 0;
  b.reloj.en(1000, [&] {
    mensajes = b.reloj.mensajes;
    // Had a frame been produced between the two, it would be measured but not stored.
    b.enviar(apoyo::orden("pausar"));
    b.enviar(apoyo::orden("estado"));
    b.enviar(apoyo::orden("silenciarMicrofono", {{"silenciado", true}}));
    b.enviar(apoyo::orden("reanudar"));
  });
  b.reloj.en(1010, [&] { antes = m.capturado_ms(); });
  b.reloj.en(1210, [&] {
    EXPECT_EQ(b.reloj.mensajes, mensajes + 1);  // one wake-up took the whole burst
    EXPECT_EQ(antes, 1000u);                    // made before the burst was served
    EXPECT_EQ(m.capturado_ms() - antes, 200u);  // and every frame after it stored
    EXPECT_TRUE(m.micro_silenciado);
    EXPECT_EQ(m.escritor.diario.estado, diario::Estado::Recording);
    b.enviar(apoyo::orden("parar"));
  });
  EXPECT_EQ(b.correr(), 0);
  EXPECT_EQ(b.anotado("micrófono silenciado"), 1u);
  EXPECT_EQ(sellados_en(b.carpeta / "p1"), 2u);  // the pause sealed one chunk, the stop another
}

// A connection that floods commands: each turn serves its share and then produces, so the flood
// is served over many turns instead of holding the frames back until it ends.
TEST(Bucle, UnaRiadaDeOrdenesSeSirveEnVariasVueltas) {
  BancoMotor b;
  constexpr int kOrdenes = 1000;
  int mensajes = 0;
  b.reloj.en(1000, [&] {
    mensajes = b.reloj.mensajes;
    for (int i = 0; i < kOrdenes; ++i) b.enviar(apoyo::orden("estado"));
  });
  b.reloj.en(1200, [&] {
    EXPECT_GE(b.reloj.mensajes - mensajes, kOrdenes / 64);  // one wake-up per share, not one for all
    b.enviar(apoyo::orden("parar"));
  });
  EXPECT_EQ(b.correr(), 0);
}

TEST(Bucle, TrasPararLosMensajesQueEsperanNoSeAtienden) {
  BancoMotor b;
  Motor& m = b.m();
  std::uint64_t posicion = 0;
  b.reloj.en(1000, [&] {
    posicion = al_reloj(b);
    b.enviar(apoyo::orden("estado"));
    b.enviar(apoyo::orden("parar"));
    b.enviar(apoyo::orden("silenciarMicrofono", {{"silenciado", true}}));
    b.enviar(apoyo::orden("rotar"));
  });
  EXPECT_EQ(b.correr(), 0);
  EXPECT_EQ(b.anotado("sellada"), 1u);
  EXPECT_EQ(m.escritor.diario.estado, diario::Estado::Sealed);
  EXPECT_EQ(m.escritor.diario.tramas * 20, posicion);  // no frame after the stop
  EXPECT_EQ(m.capturado_ms(), posicion);
  EXPECT_FALSE(m.micro_silenciado);
  EXPECT_EQ(m.escritor.diario.parte, 1u);
  EXPECT_EQ(b.anotado("micrófono silenciado"), 0u);

  // Both are still in the inbox, in order.
  auto uno = b.buzon.receptor.tomar();
  auto dos = b.buzon.receptor.tomar();
  ASSERT_TRUE(uno && dos);
  EXPECT_EQ(std::get<control::Orden>(*uno).orden, "silenciarMicrofono");
  EXPECT_EQ(std::get<control::Orden>(*dos).orden, "rotar");
}

TEST(Bucle, DescartarTerminaSinSellar) {
  BancoMotor b;
  Motor& m = b.m();
  b.reloj.en(1500, [&] { b.enviar(apoyo::orden("descartar")); });
  EXPECT_EQ(b.correr(), 0);
  EXPECT_EQ(b.anotado("descartada"), 1u);
  EXPECT_EQ(m.escritor.diario.estado, diario::Estado::Recording);
  EXPECT_EQ(m.escritor.diario.tramas, 0u);  // the open chunk was left as it was
  EXPECT_EQ(m.capturado_ms(), 1500u);
}

// The orphan timeout ends the run only when everything is sealed: a journal save that fails for a
// full disk puts the open chunk back, and the timeout is tried again after another wait.
TEST(Bucle, HuerfanaConElTrozoAunAbiertoEsperaYReintenta) {
  apoyo::fallos::Quitar quitar;
  BancoMotor b;
  b.opciones.huerfana_tras = std::chrono::seconds(2);
  b.micro->alimentada = true;
  b.micro->valor = 0.05f;
  bool lleno = false;
  apoyo::fallos::al_renombrar([&lleno](const std::string& origen, const std::string&) {
    return lleno && origen.ends_with("captura.json.tmp") ? ENOSPC : 0;
  });
  b.reloj.en(1900, [&] { lleno = true; });
  b.reloj.en(3000, [&] { lleno = false; });

  EXPECT_EQ(b.correr(), 0);
  EXPECT_EQ(b.anotado("nadie se reenganchó: huérfana"), 2u);
  EXPECT_GE(b.reloj.ms(), 4000);
  Motor& m = b.m();
  EXPECT_FALSE(m.escritor.trozo);
  const diario::Diario d = b.diario_en_disco();
  EXPECT_EQ(d.estado, diario::Estado::Sealed);
  EXPECT_TRUE(d.huerfana);
  EXPECT_EQ(d.tramas, 200u);  // every frame up to the second attempt, sealed
}

// --- catch-up after a stall of the whole loop -----------------------------------------------------

// The process stood still for 130 s (stopped, overloaded): the input kept only its newest 5 s.
// Those are recovered, the rest is a gap "paron", and beyond 120 s a new part begins and the
// sources are restarted.
TEST(Bucle, ParonDeMasDeDosMinutosRecuperaLoRetenidoRotaYReiniciaLasFuentes) {
  BancoMotor b({.sistema_activo = true});
  alimentar(b);
  Motor& m = b.m();
  std::uint64_t posicion = 0;
  b.reloj.en(1000, [&] {
    posicion = m.capturado_ms();
    b.reloj.avanzar(130'000);  // inside one wait: the loop does not run meanwhile
  });
  b.reloj.en(133'000, [&] { b.enviar(apoyo::orden("parar")); });
  EXPECT_EQ(b.correr(), 0);

  const auto h = huecos(m, "paron");
  ASSERT_EQ(h.size(), 1u);
  // 130 s due (a frame more or less at the edges), less the newest 4.9 s of the 5 s the input held:
  // the last 100 ms stay buffered, the reserve the frames after the stall draw on.
  EXPECT_NEAR(static_cast<double>(h[0].duracion_ms), 131'000.0 - static_cast<double>(posicion) - 4'900.0, 40.0);
  EXPECT_EQ(h[0].posicion_ms, posicion);
  EXPECT_EQ(m.escritor.diario.parte, 2u);
  EXPECT_EQ(b.anotado("parte 2"), 1u);
  EXPECT_EQ(m.escritor.diario.huecos.size(), 1u);  // no "suspension": the wall clock kept pace
  for (auto* f : {b.micro, b.sistema}) {
    EXPECT_EQ(f->arranques, 2);
    EXPECT_EQ(f->paradas, 1);
  }
  // The recovered audio was produced (into part 1, before the rotation): 5 s of it.
  const auto d = b.diario_en_disco();
  EXPECT_GE(d.tramas * 20, posicion + 4'900 + 1'900);  // and the 2 s recorded after the stall
}

struct Paciencia {
  const char* nombre;
  std::optional<std::int64_t> llegan_ms;  // after the stall, when the held-back input arrives
};

void PrintTo(const Paciencia& p, std::ostream* os) { *os << p.nombre; }

class PacienciaEnElParon : public testing::TestWithParam<Paciencia> {};

// After a 3 s stall the microphone input holds less than the time due: the loop waits up to 500 ms
// for it, producing nothing and recording no gap. Input that comes in time is recovered; input
// that does not leaves a gap of what is missing once the patience runs out.
TEST_P(PacienciaEnElParon, EsperaMedioSegundoAntesDeDarLoPorPerdido) {
  BancoMotor b;
  alimentar(b);
  Motor& m = b.m();
  std::uint64_t posicion = 0;
  b.reloj.en(1000, [&] {
    b.micro->alimentada = false;  // the device's delivery is held back
    posicion = m.capturado_ms();
    b.reloj.avanzar(3000);
  });
  b.reloj.en(4000 + 280, [&] {
    EXPECT_TRUE(huecos(m, "paron").empty());  // still waiting: nothing decided yet
    EXPECT_EQ(m.capturado_ms(), posicion);
  });
  b.reloj.en(4000 + 480, [&] {
    if (!GetParam().llegan_ms) {
      EXPECT_TRUE(huecos(m, "paron").empty());  // patience lasts 500 ms
    }
  });
  if (GetParam().llegan_ms) {
    b.reloj.en(4000 + *GetParam().llegan_ms, [&] {
      b.micro->empujar(48000 * 4, 0.05f);  // all of it at once, late
      b.micro->alimentada = true;
    });
  }
  b.reloj.en(4000 + 520, [&] { b.micro->alimentada = true; });
  b.reloj.en(6000, [&] { b.enviar(apoyo::orden("parar")); });
  EXPECT_EQ(b.correr(), 0);

  const auto h = huecos(m, "paron");
  if (GetParam().llegan_ms) {
    EXPECT_TRUE(h.empty());  // what came late is in the recording, nothing is missing
    EXPECT_GE(b.diario_en_disco().tramas * 20, posicion + 3000 + 1000);
  } else {
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].posicion_ms, posicion);
    EXPECT_GT(h[0].duracion_ms, 3000u);  // 3.5 s due, about 100 ms of it held
    EXPECT_LT(h[0].duracion_ms, 3500u);
  }
}

INSTANTIATE_TEST_SUITE_P(Bucle, PacienciaEnElParon,
                         testing::Values(Paciencia{"LlegaATiempo", 300}, Paciencia{"NoLlega", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.nombre); });

// The whole process stood still for 8 s, its sources too. Once it runs again each source pays its
// debt in pieces (as a capture thread that catches up does), over several turns of the loop. The
// loop waits for all of it: recovering while the ring still held the stall's oldest audio would
// leave the rest as a backlog, cut later as a second hole in the recording.
TEST(Bucle, TrasUnParonEsperaATodoLoQueLasFuentesDeben) {
  BancoMotor b({.sistema_activo = true});
  alimentar(b);
  Motor& m = b.m();
  std::uint64_t posicion = 0;
  b.reloj.en(1000, [&] {
    posicion = m.capturado_ms();
    for (auto* f : {b.micro, b.sistema}) f->alimentada = false;
    b.reloj.avanzar(8000);
  });
  for (int i = 0; i < 16; ++i) {
    b.reloj.en(9005 + 5 * i, [&] {
      for (auto* f : {b.micro, b.sistema}) {
        f->empujar(48000 / 2, 0.05f);
        f->alimentada = true;
      }
    });
  }
  b.reloj.en(12'000, [&] { b.enviar(apoyo::orden("parar")); });
  EXPECT_EQ(b.correr(), 0);

  const auto h = huecos(m, "paron");
  ASSERT_EQ(h.size(), 1u);
  // From where the recording stood to the end of the 8 s and the turns spent waiting (about 60 ms),
  // less the 4.9 s recovered from the newest 5 s the rings kept.
  EXPECT_NEAR(static_cast<double>(h[0].duracion_ms), 9'000.0 - static_cast<double>(posicion) + 60.0 - 4'900.0, 60.0);
  EXPECT_EQ(b.anotado("recorte:", true), 0u);
  EXPECT_EQ(b.anotado("espera agotada", true), 0u);
}

// --- a source that stalls and then delivers everything at once -------------------------------------

// The microphone stalls for 1.5 s and then delivers what it owes at once; the computer audio goes
// on. The backlog is cut back to the target at once, in one line, and only the microphone's: the
// computer audio's samples held while the engine waited are what the frames due meanwhile need.
TEST(Bucle, UnaRafagaTrasUnParonSeRecortaEnseguidaYSoloEnSuEntrada) {
  BancoMotor b({.sistema_activo = true});
  alimentar(b);
  b.reloj.en(3000, [&] { b.micro->alimentada = false; });
  b.reloj.en(4500, [&] {
    b.micro->empujar(48000 * 1500 / 1000, 0.05f);
    b.micro->alimentada = true;
  });
  b.reloj.en(8000, [&] { b.enviar(apoyo::orden("parar")); });
  EXPECT_EQ(b.correr(), 0);
  EXPECT_EQ(b.anotado("recorte: micro descarta", true), 1u);
  EXPECT_EQ(b.anotado("recorte: sistema descarta", true), 0u);
  // What stays buffered is about the target again, not the burst.
  EXPECT_LT(b.m().canal_micro.entrada->pendientes(), 48000u * 400 / 1000);
}

// "parar" encodes what the microphone captured before it and the engine still buffered (the
// reader keeps about 100 ms), so the last words before the stop are kept.
TEST(Bucle, PararCodificaLoQueQuedaEnLaEntrada) {
  BancoMotor b;
  alimentar(b);
  b.reloj.en(3000, [&] { b.enviar(apoyo::orden("parar")); });
  EXPECT_EQ(b.correr(), 0);
  Motor& m = b.m();
  EXPECT_EQ(m.escritor.diario.estado, diario::Estado::Sealed);
  // 150 frames were due by the clock; the buffered 100 ms add about five more.
  EXPECT_GE(m.escritor.diario.tramas, 150u + 4u);
  EXPECT_LE(m.escritor.diario.tramas, 150u + 7u);
  EXPECT_LT(m.canal_micro.entrada->pendientes(), m.canal_micro.necesita());
}

}  // namespace
}  // namespace motor
