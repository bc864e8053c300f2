// The capture loop on CoreAudio: the real macOS half of the sound system (devices, I/O
// procedures, the process tap and its aggregate device) on the simulated system, with a clock
// driven by hand so that minutes of watching take no time.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "fuentes/bucle.h"
#include "fuentes/captura.h"
#include "fuentes/macos/dispositivos.h"
#include "fuentes/macos/tap.h"
#include "fuentes/sistema.h"
#include "fuentes/sonido_doble.h"
#include "fuentes/sucesos.h"
#include "macos/simulado/simulado.h"

namespace fuentes::captura {
namespace {

using namespace prueba;
using simulado::Aparato;
using Notas = std::vector<std::string>;

constexpr std::int32_t kExcluido = 6001;

Aparato aparato(AudioObjectID id, std::string uid, std::string nombre, std::vector<UInt32> entradas,
                std::vector<UInt32> salidas, std::optional<UInt32> fuente = std::nullopt) {
  Aparato a;
  a.id = id;
  a.uid = std::move(uid);
  a.nombre = std::move(nombre);
  a.entradas = std::move(entradas);
  a.salidas = std::move(salidas);
  a.fuente = fuente;
  return a;
}

struct Captura : ::testing::Test {
  RelojDoble reloj;
  Comun comun;
  std::shared_ptr<mezclador::Entrada> entrada = mezclador::Entrada::nueva();
  std::unique_ptr<Sonido> sonido;
  std::vector<Suceso> sucesos;
  std::vector<milliseconds> aperturas;  // when each aggregate was created
  long vivos = 0;
  const std::int32_t propio = static_cast<std::int32_t>(::getpid());

  void SetUp() override {
    simulado::reiniciar();
    vivos = simulado::objetos_vivos();
    auto& s = simulado::sistema();
    s.aparatos = {aparato(40, "mic", "Micrófono", {1}, {}),
                  aparato(41, "altavoces", "Altavoces", {}, {2}, 'ispk'),
                  aparato(42, "auriculares", "Auriculares", {}, {2}, 'hdpn')};
    s.entrada = 40;
    s.salida = 41;
    // Process objects: the recorder, its child, the excluded process and its child, someone
    // else, one whose pid cannot be read, and two descendants of the excluded one 16 and 15
    // generations below it.
    s.procesos = {{70, propio, false}, {71, 5001, false}, {72, 6002, false}, {73, kExcluido, false},
                  {74, 8000, false},   {75, std::nullopt, true}, {76, 9000, false}, {77, 9001, false}};
    s.padres = {{5001, propio}, {6002, kExcluido}, {kExcluido, 1}, {8000, 1}};
    for (std::int32_t p = 9000; p < 9015; ++p) s.padres[p] = p + 1;
    s.padres[9015] = kExcluido;
    sonido = sonido_del_sistema();
    reloj.comun = &comun;
    std::size_t agregados = 0;
    reloj.al_avanzar = [this, agregados](milliseconds d) mutable {
      const auto n = std::ranges::count_if(simulado::sistema().sucesos,
                                           [](const std::string& x) { return x.starts_with("agregado+"); });
      // Made before this slice began: the clock already stands at its end.
      if (static_cast<std::size_t>(n) > agregados) aperturas.push_back(reloj.transcurrido() - d);
      agregados = static_cast<std::size_t>(n);
      simulado::entregar(static_cast<std::size_t>(48 * d.count()));
    };
  }

  // Whatever happened, nothing is left behind: no tap, no aggregate, no description, no
  // CoreFoundation object, no I/O procedure running.
  void TearDown() override {
    EXPECT_TRUE(simulado::sistema().taps.empty());
    EXPECT_TRUE(simulado::sistema().agregados.empty());
    EXPECT_TRUE(simulado::sistema().descripciones_vivas.empty());
    EXPECT_EQ(simulado::objetos_vivos(), vivos);
  }

  void correr(bool equipo, milliseconds parar) {
    reloj.en(parar, [this] { comun.parar = true; });
    bucle(equipo, entrada, comun, *sonido, reloj);
    sucesos = comun.tomar_sucesos();
  }

  Notas notas() const { return prueba::notas(sucesos); }
  std::vector<std::string> avisos() const { return prueba::avisos(sucesos); }
};

TEST_F(Captura, ElTapDejaFueraAlGrabadorAlExcluidoYASusDescendientesCercanos) {
  // 9000's excluded ancestor is 16 generations up: only the process and its 15 nearest
  // ancestors are compared. 75's pid cannot be read.
  EXPECT_EQ(macos::procesos_excluidos(kExcluido), (std::vector<AudioObjectID>{70, 71, 72, 73, 77}));
  EXPECT_EQ(macos::procesos_excluidos(std::nullopt), (std::vector<AudioObjectID>{70, 71}));
  simulado::sistema().fallo_lista_de_procesos = 'nope';
  EXPECT_EQ(macos::procesos_excluidos(kExcluido), std::vector<AudioObjectID>{});
}

TEST_F(Captura, ElMicrofonoSeAbreConSuProcedimientoYSeCierraAlParar) {
  correr(false, 1000ms);
  EXPECT_EQ(notas(), Notas{"micrófono: Micrófono, 48000 Hz"});
  EXPECT_EQ(simulado::sistema().sucesos, (std::vector<std::string>{"start 40", "stop 40"}));
  EXPECT_EQ(entrada->frecuencia.load(), 48000u);
  EXPECT_GT(entrada->pendientes(), 0u);
}

TEST_F(Captura, UnFormatoQueNoEsFlotanteOUnaFrecuenciaRaraNoSeAbren) {
  auto& mic = simulado::sistema().aparatos[0];
  mic.formato = AudioStreamBasicDescription{48000.0, kAudioFormatLinearPCM, 12, 2, 1, 2, 1, 16, 0};
  correr(false, 1200ms);
  EXPECT_EQ(notas(), Notas{"micrófono: no se abre Micrófono: formato que no se sabe leer (AudioStreamBasicDescription "
                           "{ mSampleRate: 48000.0, mFormatID: 1819304813, mFormatFlags: 12, mBytesPerPacket: 2, "
                           "mFramesPerPacket: 1, mBytesPerFrame: 2, mChannelsPerFrame: 1, mBitsPerChannel: 16, "
                           "mReserved: 0 })"});

  mic.formato = AudioStreamBasicDescription{4000.0, kAudioFormatLinearPCM, 1, 4, 1, 4, 1, 32, 0};
  comun.parar = false;
  correr(false, 3000ms);
  EXPECT_EQ(notas(), Notas{"micrófono: no se abre Micrófono: frecuencia rara (4000)"});
  EXPECT_EQ(entrada->estado.load(), mezclador::kReconectando);
  EXPECT_TRUE(simulado::sistema().sucesos.empty());  // never started
}

TEST_F(Captura, ElAudioDelEquipoEsUnTapGlobalEnUnAgregadoPrivadoConElRelojDeLaSalida) {
  comun.excluir = kExcluido;
  simulado::Tap tap;
  nlohmann::json agregado;
  std::vector<std::string> claves;
  reloj.en(1000ms, [&] {
    ASSERT_EQ(simulado::sistema().taps.size(), 1u);
    ASSERT_EQ(simulado::sistema().agregados.size(), 1u);
    tap = simulado::sistema().taps[0];
    agregado = simulado::sistema().agregados[0];
    claves = simulado::sistema().claves_del_agregado;
  });
  correr(true, 1200ms);

  EXPECT_EQ(notas(), Notas{"audio del equipo: todo, con el reloj de Altavoces, 48000 Hz"});
  EXPECT_EQ(comun.altavoces.load(), 1);
  EXPECT_TRUE(tap.global);
  EXPECT_EQ(tap.excluidos, (std::vector<std::int32_t>{70, 71, 72, 73, 77}));
  EXPECT_EQ(tap.nombre, "KESP KESP");
  EXPECT_TRUE(tap.privado);
  ASSERT_FALSE(tap.uuid.empty());
  const nlohmann::json esperado = {
      {"name", "KESP KESP"},
      {"uid", std::string(macos::kPrefijo) + "agregado." + tap.uuid},
      {"master", "altavoces"},
      {"private", true},
      {"stacked", false},
      {"tapautostart", true},
      {"subdevices", {{{"uid", "altavoces"}}}},
      {"taps", {{{"uid", tap.uuid}, {"drift", true}}}},
      {"id", agregado.value("id", 0)},
  };
  EXPECT_EQ(agregado, esperado);
  EXPECT_EQ(claves, (std::vector<std::string>{"name", "uid", "master", "private", "stacked", "tapautostart",
                                              "subdevices", "taps"}));
  // Opened like an input; torn down in order: the procedure, the aggregate, then the tap.
  const auto a = agregado.value("id", 0u);
  EXPECT_EQ(simulado::sistema().sucesos,
            (std::vector<std::string>{fmt::format("tap+ {}", tap.id), fmt::format("agregado+ {}", a),
                                      fmt::format("start {}", a), fmt::format("stop {}", a),
                                      fmt::format("agregado- {}", a), fmt::format("tap- {}", tap.id)}));
  // Our own aggregate never appears in the device list.
  const auto lista = lista_de_dispositivos();
  for (const auto& d : lista["entradas"]) EXPECT_FALSE(d["id"].get<std::string>().starts_with("com."));
}

TEST_F(Captura, UnaSalidaElegidaTieneUnTapDeSuFlujoCero) {
  comun.elegido = "auriculares";
  simulado::Tap tap;
  reloj.en(1000ms, [&] { tap = simulado::sistema().taps.at(0); });
  correr(true, 1200ms);
  EXPECT_EQ(notas(), Notas{"audio del equipo: Auriculares (elegida), 48000 Hz"});
  EXPECT_FALSE(tap.global);
  EXPECT_EQ(tap.uid_salida, "auriculares");
  EXPECT_EQ(tap.flujo, 0);
  EXPECT_EQ(comun.altavoces.load(), 2);
}

// Chosen, it is that output's tap even when it is also the default.
TEST_F(Captura, ElegirLaSalidaPredeterminadaTambienDaUnTapDeEsaSalida) {
  comun.elegido = "altavoces";
  simulado::Tap tap;
  reloj.en(1000ms, [&] { tap = simulado::sistema().taps.at(0); });
  correr(true, 1200ms);
  EXPECT_EQ(notas(), Notas{"audio del equipo: Altavoces (elegida), 48000 Hz"});
  EXPECT_FALSE(tap.global);
  EXPECT_EQ(tap.uid_salida, "altavoces");
}

TEST_F(Captura, UnTapMudoMientrasOtroSuenaSeRehaceA5A30YCada120Segundos) {
  simulado::valor_tap = 0.0f;  // the tap delivers zeros…
  simulado::sistema().procesos[4].suena = true;  // …while someone else plays
  correr(true, 280'000ms);
  const std::string abre = "audio del equipo: todo, con el reloj de Altavoces, 48000 Hz";
  EXPECT_EQ(aperturas, (std::vector<milliseconds>{0ms, 5'000ms, 35'000ms, 155'000ms, 275'000ms}));
  EXPECT_EQ(avisos(), (std::vector<std::string>{"sistemaSinSonido", "permisoAudioDelEquipo", "sistemaSinSonido",
                                                "sistemaSinSonido"}));
  EXPECT_EQ(notas(), (Notas{abre, "audio del equipo: el tap calla 5 s con otra app sonando; se rehace", abre,
                            "audio del equipo: el tap sólo da ceros; ¿falta el permiso del audio del sistema?",
                            "audio del equipo: el tap calla 30 s con otra app sonando; se rehace", abre,
                            "audio del equipo: el tap calla 120 s con otra app sonando; se rehace", abre,
                            "audio del equipo: el tap calla 120 s con otra app sonando; se rehace", abre}));
}

TEST_F(Captura, UnTapMudoNoSeRehaceSiSoloSuenanElGrabadorOElExcluido) {
  simulado::valor_tap = 0.0f;
  comun.excluir = kExcluido;
  simulado::sistema().procesos[0].suena = true;
  simulado::sistema().procesos[3].suena = true;
  simulado::sistema().procesos[5].suena = false;  // one whose pid cannot be read counts as another
  correr(true, 60'000ms);
  EXPECT_EQ(aperturas, std::vector<milliseconds>{0ms});
  EXPECT_TRUE(avisos().empty());
}

// A failure once the tap exists leaves nothing behind (checked after every test) and is retried
// every 500 ms, noted once.
void fallo_al_crear(Captura& t, std::optional<OSStatus> tap, std::optional<OSStatus> agregado, const std::string& nota) {
  simulado::sistema().fallo_tap = tap;
  simulado::sistema().fallo_agregado = agregado;
  t.correr(true, 2200ms);
  EXPECT_EQ(t.notas(), Notas{"audio del equipo: no se abre todo, con el reloj de Altavoces: " + nota});
  EXPECT_EQ(t.entrada->estado.load(), mezclador::kReconectando);
  const auto& s = simulado::sistema().sucesos;
  const auto hechos = std::ranges::count_if(s, [](const std::string& x) { return x.starts_with("tap+"); });
  const auto deshechos = std::ranges::count_if(s, [](const std::string& x) { return x.starts_with("tap-"); });
  EXPECT_EQ(hechos, deshechos);
  EXPECT_EQ(hechos, tap ? 0 : 5);  // five attempts in 2.2 s
}

TEST_F(Captura, UnTapQueNoSeCreaSeReintenta) { fallo_al_crear(*this, -50, std::nullopt, "AudioHardwareCreateProcessTap: -50"); }

TEST_F(Captura, UnAgregadoQueNoSeCreaDeshaceSuTapYSeReintenta) {
  fallo_al_crear(*this, std::nullopt, 1852797029, "AudioHardwareCreateAggregateDevice: 1852797029");
}

// The samples the input holds now, taken out.
std::vector<float> sacar(mezclador::Entrada& e) {
  std::vector<float> m(e.pendientes());
  if (!e.sacar(m)) m.clear();
  return m;
}

// A headset, an audio interface or a display with a microphone as the output: the aggregate holds
// the output device, whose input streams come before the tap's. Only the tap's stream is recorded,
// at full level, and the format checked is the tap's own (the headset's microphone here gives
// 16-bit integers).
TEST_F(Captura, ConUnaSalidaQueTambienGrabaSoloSeRecogeElFlujoDelTap) {
  auto& s = simulado::sistema();
  Aparato cascos = aparato(43, "cascos", "Cascos", {1}, {2});
  cascos.formato = AudioStreamBasicDescription{48000.0, kAudioFormatLinearPCM, 12, 2, 1, 2, 1, 16, 0};
  cascos.valor = 0.5f;
  s.aparatos.push_back(cascos);
  s.salida = 43;
  s.procesos[4].suena = true;
  simulado::valor_tap = 0.2f;
  correr(true, 1000ms);
  EXPECT_EQ(notas(), Notas{"audio del equipo: todo, con el reloj de Cascos, 48000 Hz"});
  const auto m = sacar(*entrada);
  ASSERT_GT(m.size(), 0u);
  for (const float x : m) ASSERT_FLOAT_EQ(x, 0.2f);
}

// With "tapautostart" the aggregate delivers nothing until a process the tap takes plays: a
// meeting that starts in silence waits, without being torn down every 2 s, and the first sound
// comes through.
TEST_F(Captura, SinNadaQueSueneElTapEsperaYElPrimerSonidoLlega) {
  simulado::valor_tap = 0.25f;
  simulado::sistema().procesos[5].suena = false;  // nobody plays…
  std::size_t en_silencio = 1;
  reloj.en(10'000ms, [&] {
    en_silencio = entrada->pendientes();
    simulado::sistema().procesos[4].suena = true;  // …until a media player starts
  });
  correr(true, 12'000ms);
  EXPECT_EQ(en_silencio, 0u);
  EXPECT_EQ(aperturas, std::vector<milliseconds>{0ms});
  EXPECT_EQ(notas(), Notas{"audio del equipo: todo, con el reloj de Altavoces, 48000 Hz"});
  EXPECT_EQ(entrada->estado.load(), mezclador::kCapturando);
  const auto m = sacar(*entrada);
  ASSERT_GT(m.size(), 0u);
  for (const float x : m) ASSERT_FLOAT_EQ(x, 0.25f);
}

// A helper of the excluded application that starts after the tap exists is left out too: the
// tap's description follows the system's process list, without rebuilding the tap.
TEST_F(Captura, UnHijoDelExcluidoQueApareceDespuesQuedaFueraDelTap) {
  comun.excluir = kExcluido;
  simulado::Tap tap;
  reloj.en(1000ms, [] {
    auto& s = simulado::sistema();
    s.procesos.push_back({78, 6003, true});
    s.padres[6003] = kExcluido;
  });
  reloj.en(2000ms, [&] { tap = simulado::sistema().taps.at(0); });
  correr(true, 2200ms);
  EXPECT_EQ(tap.excluidos, (std::vector<std::int32_t>{70, 71, 72, 73, 77, 78}));
  EXPECT_EQ(aperturas, std::vector<milliseconds>{0ms});
  EXPECT_EQ(notas(), Notas{"audio del equipo: todo, con el reloj de Altavoces, 48000 Hz"});
}

// The server tells its clients of a new default output through a notification; the program hears
// of it because it asked for them on the server's own thread (nothing runs the main thread's run
// loop here).
TEST_F(Captura, UnaNuevaSalidaPredeterminadaLlegaAlPrograma) {
  reloj.en(1000ms, [] { simulado::cambiar([](simulado::Sistema& s) { s.salida = 42; }); });
  correr(true, 1500ms);
  EXPECT_TRUE(simulado::avisos_en_hilo_propio());
  EXPECT_EQ(notas(), (Notas{"audio del equipo: todo, con el reloj de Altavoces, 48000 Hz",
                            "audio del equipo: cambió el predeterminado",
                            "audio del equipo: todo, con el reloj de Auriculares, 48000 Hz"}));
}

TEST_F(Captura, AltavocesAuricularesOUnaInterfazExterna) {
  const std::pair<std::optional<UInt32>, std::uint8_t> casos[] = {{'ispk', 1}, {'hdpn', 2}, {'line', 0}, {std::nullopt, 0}};
  for (const auto& [fuente, altavoces] : casos) {
    simulado::sistema().aparatos[1].fuente = fuente;
    EXPECT_EQ(sonido->altavoces("altavoces"), altavoces == 0 ? std::nullopt : std::optional<bool>(altavoces == 1));
  }
}

TEST_F(Captura, SinTapsElAudioDelEquipoNoEstaDisponibleYLoDiceUnaVez) {
  simulado::sistema().con_taps = false;
  EXPECT_EQ(sondear_audio_del_equipo(), Disponibilidad::NoDisponible);
  std::vector<std::uint8_t> estados;
  for (int s = 1; s <= 5; ++s) reloj.en(std::chrono::seconds(s), [&] { estados.push_back(entrada->estado.load()); });
  correr(true, 7000ms);
  EXPECT_EQ(notas(), Notas{"audio del equipo: este macOS no deja grabarlo (hace falta 14.2 o posterior)"});
  EXPECT_EQ(estados, std::vector<std::uint8_t>(5, mezclador::kNoDisponible));
  EXPECT_TRUE(simulado::sistema().sucesos.empty());
}

TEST_F(Captura, ConTapsYUnaSalidaElAudioDelEquipoEstaDisponible) {
  EXPECT_EQ(sondear_audio_del_equipo(), Disponibilidad::Disponible);
  simulado::sistema().salida.reset();
  EXPECT_EQ(sondear_audio_del_equipo(), Disponibilidad::NoDisponible);
}

TEST_F(Captura, UnaSalidaQueSeVaSeAnunciaYElTapSeDeshace) {
  reloj.en(1000ms, [] { simulado::sistema().aparatos[1].vivo = false; });
  correr(true, 1500ms);
  EXPECT_EQ(notas(), (Notas{"audio del equipo: todo, con el reloj de Altavoces, 48000 Hz",
                            "audio del equipo: todo, con el reloj de Altavoces se fue"}));
}

}  // namespace
}  // namespace fuentes::captura

namespace fuentes {
namespace {

using namespace std::chrono_literals;

// The source as the engine runs it: its own thread, and the system's I/O thread calling back.
// A microphone's two mono buffers carrying one voice (a stereo microphone) keep its level.
TEST(CapturaConHilos, DosFlujosMonoSeMezclanASuNivelYPararLoDeshaceTodo) {
  simulado::reiniciar();
  {
    std::lock_guard c(simulado::cerrojo());
    auto& s = simulado::sistema();
    simulado::Aparato mic;
    mic.id = 40;
    mic.uid = "mic";
    mic.nombre = "Micrófono";
    mic.entradas = {1, 1};
    mic.valores = {0.4f, 0.4f};
    s.aparatos = {mic};
    s.entrada = 40;
  }
  const auto fuente = Captura::nueva(false, std::nullopt, std::nullopt);
  ASSERT_TRUE(fuente->arrancar());
  std::atomic<bool> fin{false};
  std::thread audio([&] {
    while (!fin) {
      simulado::entregar(480);
      std::this_thread::sleep_for(10ms);
    }
  });
  const auto entrada = fuente->entrada();
  const auto limite = std::chrono::steady_clock::now() + 10s;
  while (entrada->pendientes() < 4800 && std::chrono::steady_clock::now() < limite) std::this_thread::sleep_for(10ms);
  fuente->parar();
  fin = true;
  audio.join();

  std::vector<float> muestras(entrada->pendientes());
  ASSERT_TRUE(entrada->sacar(muestras));
  ASSERT_GE(muestras.size(), 4800u);
  for (const float x : muestras) ASSERT_FLOAT_EQ(x, 0.4f);
  EXPECT_EQ(entrada->estado.load(), mezclador::kParada);
  std::lock_guard c(simulado::cerrojo());
  EXPECT_EQ(simulado::sistema().sucesos, (std::vector<std::string>{"start 40", "stop 40"}));
}

}  // namespace
}  // namespace fuentes
