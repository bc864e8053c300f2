// The capture loop on a sound system and a clock driven by hand.
#include "fuentes/bucle.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>

#include "sonido_doble.h"
#include "sucesos.h"

namespace fuentes::captura {
namespace {

using namespace prueba;

// One run of the loop on the doubles: two inputs, two outputs, the first of each the default.
struct Escena {
  RelojDoble reloj;
  SonidoDoble sonido{reloj};
  Comun comun;
  std::shared_ptr<mezclador::Entrada> entrada = mezclador::Entrada::nueva();
  std::vector<Suceso> sucesos;
  milliseconds fin{0};

  Escena() {
    reloj.comun = &comun;
    comun.sonido = std::shared_ptr<Sonido>(std::shared_ptr<void>(), &sonido);  // not owned
    sonido.entradas = {{"m1", "Micro"}, {"m2", "Cascos"}};
    sonido.pred_entrada = "m1";
    sonido.salidas = {{"a1", "Altavoz", 48000, true}, {"a2", "Auriculares", 44100, false}};
    sonido.pred_salida = "a1";
  }

  // Runs the loop of one role until the stop flag is set at `parar`.
  void correr(milliseconds parar, bool equipo = false) {
    reloj.en(parar, [this] {
      comun.parar = true;
      comun.avisar();
    });
    bucle(equipo, entrada, comun, sonido, reloj);
    fin = reloj.transcurrido();
    sucesos = comun.tomar_sucesos();
  }

  std::vector<std::string> notas() const { return prueba::notas(sucesos); }
  std::vector<std::string> avisos() const { return prueba::avisos(sucesos); }
  // The input's state as it was at `t`.
  std::uint8_t& estado_en(milliseconds t) {
    std::uint8_t& e = vistos_.emplace_back(255);
    reloj.en(t, [this, &e] { e = entrada->estado.load(); });
    return e;
  }

 private:
  std::deque<std::uint8_t> vistos_;
};

struct Bucle : Escena, ::testing::Test {};

using Notas = std::vector<std::string>;

std::vector<milliseconds> momentos(const SonidoDoble& s) {
  std::vector<milliseconds> r;
  for (const auto& a : s.aperturas) r.push_back(a.en);
  return r;
}

// The server announces both the loss and the return: the loop acts on each at once.
TEST_F(Bucle, UnAparatoQueSeVaYVuelveSeReabreCuandoSeAnuncia) {
  reloj.en(1100ms, [this] {
    sonido.quitar(Sentido::Entrada, "m1");
    sonido.anunciar();
  });
  reloj.en(1300ms, [this] {
    sonido.entradas.push_back({"m1", "Micro"});
    sonido.anunciar();
  });
  const auto& durante = estado_en(1250ms);
  correr(3000ms);
  ASSERT_EQ(sonido.aperturas.size(), 2u);
  EXPECT_EQ(sonido.aperturas[1].en, 1300ms);
  EXPECT_EQ(durante, mezclador::kReconectando);
  EXPECT_EQ(notas(), (Notas{"micrófono: Micro, 48000 Hz", "micrófono: Micro se fue", "micrófono: Micro, 48000 Hz"}));
}

TEST_F(Bucle, UnFlujoCortadoEsUnAparatoQueSeFue) {
  reloj.en(500ms, [this] {
    sonido.cortada = true;
    sonido.anunciar();  // as a failed stream is
  });
  correr(1500ms);
  ASSERT_EQ(sonido.aperturas.size(), 2u);
  EXPECT_EQ(sonido.aperturas[1].en, 1000ms);  // the device is still listed: half a second later
}

// A device that another program took, or a suspended one: open, and nothing arrives.
TEST_F(Bucle, UnAparatoMudoEstaReconectandoYSeReabreCadaVezMasTardeConUnaNota) {
  sonido.entrega = false;
  const auto& antes = estado_en(1000ms);
  const auto& entre = estado_en(2010ms);
  const auto& tarde = estado_en(100'000ms);
  reloj.en(170'000ms, [this] { sonido.entrega = true; });
  const auto& al_volver = estado_en(170'300ms);
  reloj.en(180'000ms, [this] { sonido.entrega = false; });
  correr(190'000ms);
  // Reopened 3 s after a fresh opening (2 s, and a second for the device to start), then after
  // 5 s, 30 s, 120 s without frames; once it delivers a new outage starts at 2 s again.
  EXPECT_EQ(momentos(sonido), (std::vector<milliseconds>{0ms, 3'000ms, 8'000ms, 38'000ms, 158'000ms, 182'000ms, 187'000ms}));
  for (const auto e : {antes, entre, tarde}) EXPECT_EQ(e, mezclador::kReconectando);
  EXPECT_EQ(al_volver, mezclador::kCapturando);
  EXPECT_EQ(notas(), (Notas{"micrófono: Micro, 48000 Hz", "micrófono: Micro no entrega nada",
                            "micrófono: Micro, 48000 Hz", "micrófono: Micro no entrega nada"}));
}

// The recorder itself stopped (a debugger, a job control stop, the machine asleep), within a
// watch's sleep and beyond its end: the device is no more silent than the loop could see.
TEST_F(Bucle, UnProcesoDetenidoNoDejaMudoAlAparato) {
  for (const auto detenido : {2500ms, 4000ms, 30'000ms}) {
    Escena e;
    e.reloj.en(1000ms, [&e, detenido] { e.reloj.detener(detenido); });
    e.correr(detenido + 6000ms);
    EXPECT_EQ(momentos(e.sonido), (std::vector<milliseconds>{0ms})) << detenido.count();
    EXPECT_EQ(e.notas(), (Notas{"micrófono: Micro, 48000 Hz"})) << detenido.count();
  }
}

// A monitor joins an output after the block the server is rendering for it: its first frames
// may come near 2 s after it opened, and that is no silence. Once frames came, silence counts
// from the last of them.
TEST_F(Bucle, LaPrimeraEntregaTardiaNoEsMudezPeroElSilencioCuentaDesdeLaUltima) {
  struct Caso {
    milliseconds empieza, calla;
    std::vector<milliseconds> aperturas;
  };
  for (const auto& [empieza, calla, aperturas] : {
           Caso{2'500ms, 60'000ms, {0ms}},
           Caso{0ms, 500ms, {0ms, 2'500ms}},
           Caso{2'500ms, 2'700ms, {0ms, 4'700ms}},
       }) {
    Escena e;
    e.sonido.entrega = false;
    e.reloj.en(empieza, [&e] { e.sonido.entrega = true; });
    e.reloj.en(calla, [&e] { e.sonido.entrega = false; });
    e.correr(5'000ms);
    EXPECT_EQ(momentos(e.sonido), aperturas) << empieza.count() << " " << calla.count();
  }
}

// A headset switching to its hands-free profile: its device goes, another with another name and
// rate appears a moment later and becomes the default. Each announcement is acted on at once.
TEST_F(Bucle, LoQueElSistemaAnunciaTerminaLaEsperaEnseguida) {
  reloj.en(1050ms, [this] {
    sonido.quitar(Sentido::Entrada, "m1");
    sonido.pred_entrada = "m1";  // the server has not moved the default yet
    sonido.anunciar();
  });
  reloj.en(1100ms, [this] {
    sonido.pred_entrada.reset();
    sonido.anunciar();
  });
  const auto& sin_ninguno = estado_en(2000ms);
  reloj.en(3330ms, [this] {
    sonido.entradas.push_back({"bt", "Cascos BT", 16000});
    sonido.pred_entrada = "bt";
    sonido.anunciar();
  });
  correr(4000ms);
  EXPECT_EQ(momentos(sonido), (std::vector<milliseconds>{0ms, 3330ms}));
  // Right after a loss, finding nothing is a moment between two devices.
  EXPECT_EQ(sin_ninguno, mezclador::kReconectando);
  EXPECT_EQ(notas(), (Notas{"micrófono: Micro, 48000 Hz", "micrófono: Micro se fue", "micrófono: no hay ninguno",
                            "micrófono: Cascos BT, 16000 Hz"}));
}

TEST_F(Bucle, TrasPerderloYaConOtroPredeterminadoSeAbreSinPausa) {
  reloj.en(1050ms, [this] {
    sonido.quitar(Sentido::Entrada, "m1");
    sonido.pred_entrada = "m2";
    sonido.anunciar();
  });
  correr(2000ms);
  EXPECT_EQ(momentos(sonido), (std::vector<milliseconds>{0ms, 1050ms}));
}

TEST_F(Bucle, MuchoDespuesDeUnaPerdidaNoHaberNingunoVuelveASerPermanente) {
  reloj.en(1050ms, [this] {
    sonido.quitar(Sentido::Entrada, "m1");
    sonido.pred_entrada.reset();
    sonido.anunciar();
  });
  const auto& al_poco = estado_en(5000ms);
  const auto& despues = estado_en(15'000ms);
  correr(16'000ms);
  EXPECT_EQ(al_poco, mezclador::kReconectando);
  EXPECT_EQ(despues, mezclador::kNoDisponible);
}

TEST_F(Bucle, UnCambioDeFrecuenciaReabreSoloSiLaCapturaVaALaDelAparato) {
  for (const bool a_su_frecuencia : {true, false}) {
    Escena e;
    e.sonido.a_su_frecuencia = a_su_frecuencia;
    e.reloj.en(900ms, [&e] {
      e.sonido.entradas[0].frecuencia = 44100;
      e.sonido.anunciar();
    });
    e.correr(1500ms);
    EXPECT_EQ(e.sonido.aperturas.size(), a_su_frecuencia ? 2u : 1u);
    EXPECT_EQ(std::ranges::count(e.notas(), "micrófono: cambió la frecuencia"), a_su_frecuencia ? 1 : 0);
  }
}

TEST_F(Bucle, UnCambioDeFrecuenciaReabreALaNueva) {
  reloj.en(900ms, [this] {
    sonido.entradas[0].frecuencia = 44100;
    sonido.anunciar();
  });
  correr(1500ms);
  ASSERT_EQ(sonido.aperturas.size(), 2u);
  EXPECT_EQ(sonido.aperturas[1].en, 900ms);
  EXPECT_EQ(sonido.aperturas[1].frecuencia, 44100);
  EXPECT_EQ(entrada->frecuencia.load(), 44100u);
  EXPECT_EQ(notas(), (Notas{"micrófono: Micro, 48000 Hz", "micrófono: cambió la frecuencia",
                            "micrófono: Micro, 44100 Hz"}));
}

TEST_F(Bucle, UnNuevoPredeterminadoSeSigueSoloSiNoHayElegido) {
  struct Caso {
    std::optional<std::string> elegido;
    std::vector<std::string> abiertos;
  };
  for (const Caso& c : {Caso{std::nullopt, {"m1", "m2"}}, Caso{"m1", {"m1"}}}) {
    Escena b;
    b.comun.elegido = c.elegido;
    b.reloj.en(900ms, [&b] {
      b.sonido.pred_entrada = "m2";
      b.sonido.anunciar();
    });
    b.correr(2000ms);
    std::vector<std::string> abiertos;
    for (const auto& a : b.sonido.aperturas) abiertos.push_back(a.id);
    EXPECT_EQ(abiertos, c.abiertos) << c.elegido.value_or("(default)");
    const auto n = b.notas();
    EXPECT_EQ(std::ranges::count(n, "micrófono: cambió el predeterminado"), c.elegido ? 0 : 1);
  }
}

TEST_F(Bucle, UnElegidoQueFaltaSeAvisaUnaVezHastaQueAparece) {
  comun.elegido = "m9";
  // Reopenings while it is missing report nothing more.
  reloj.en(900ms, [this] {
    sonido.pred_entrada = "m2";
    sonido.anunciar();
  });
  // It comes: the default is left for it; it goes again: reported again.
  reloj.en(1900ms, [this] {
    sonido.entradas.push_back({"m9", "USB"});
    sonido.anunciar();
  });
  reloj.en(2900ms, [this] {
    sonido.quitar(Sentido::Entrada, "m9");
    sonido.anunciar();
  });
  correr(5000ms);
  std::vector<std::string> abiertos;
  for (const auto& a : sonido.aperturas) abiertos.push_back(a.id);
  EXPECT_EQ(abiertos, (std::vector<std::string>{"m1", "m2", "m9", "m2"}));
  EXPECT_EQ(avisos(), (std::vector<std::string>{"entrada", "entrada"}));
  EXPECT_EQ(notas(), (Notas{"micrófono: el elegido no está; se sigue con el predeterminado",
                            "micrófono: Micro, 48000 Hz",
                            "micrófono: cambió el predeterminado",
                            "micrófono: Cascos, 48000 Hz",
                            "micrófono: cambió el predeterminado",
                            "micrófono: USB (elegido), 48000 Hz",
                            "micrófono: USB (elegido) se fue",
                            "micrófono: el elegido no está; se sigue con el predeterminado",
                            "micrófono: Cascos, 48000 Hz"}));
}

TEST_F(Bucle, ElMismoFalloCadaMedioSegundoSeAnotaUnaVez) {
  sonido.fallo_al_abrir = "dispositivo ocupado";
  const auto& durante = estado_en(2200ms);
  reloj.en(3100ms, [this] { sonido.fallo_al_abrir.reset(); });
  correr(4000ms);
  ASSERT_EQ(sonido.aperturas.size(), 1u);
  EXPECT_EQ(sonido.aperturas[0].en, 3500ms);  // attempts at 0, 500, ... 3500
  EXPECT_EQ(durante, mezclador::kReconectando);
  EXPECT_EQ(notas(), (Notas{"micrófono: no se abre Micro: dispositivo ocupado", "micrófono: Micro, 48000 Hz"}));
}

TEST_F(Bucle, SinNingunoEsPermanenteYSeReintentaCada2Segundos) {
  sonido.pred_entrada.reset();
  const auto& durante = estado_en(100ms);
  reloj.en(4500ms, [this] { sonido.pred_entrada = "m2"; });
  correr(7000ms);
  EXPECT_EQ(durante, mezclador::kNoDisponible);
  ASSERT_EQ(sonido.aperturas.size(), 1u);
  EXPECT_EQ(sonido.aperturas[0].en, 6000ms);
  EXPECT_EQ(notas(), (Notas{"micrófono: no hay ninguno", "micrófono: Cascos, 48000 Hz"}));
}

TEST_F(Bucle, UnMonitorPredeterminadoNoEsUnMicrofono) {
  sonido.pred_entrada = "a1.monitor";  // a server may name an output's monitor as the default input
  correr(500ms);
  EXPECT_TRUE(sonido.aperturas.empty());
  EXPECT_EQ(notas(), (Notas{"micrófono: no hay ninguno"}));
}

TEST_F(Bucle, PararDuranteUnaEsperaLargaTerminaEnUnPaso) {
  sonido.pred_entrada.reset();
  correr(1010ms);
  EXPECT_LE(fin, 1030ms);
}

TEST_F(Bucle, ElegirDuranteUnaEsperaReabreEnseguida) {
  sonido.pred_entrada.reset();
  reloj.en(700ms, [this] {
    { std::lock_guard c(comun.cerrojo); comun.elegido = "m2"; }
    ++comun.cambios;
    comun.avisar();
  });
  correr(1500ms);
  ASSERT_EQ(sonido.aperturas.size(), 1u);
  EXPECT_LE(sonido.aperturas[0].en, 720ms);
  EXPECT_EQ(sonido.aperturas[0].id, "m2");
}

TEST_F(Bucle, PerderElServidorSeAnotaUnaVezYSeVuelveSolo) {
  reloj.en(900ms, [this] {
    sonido.fallo = FalloDelSistema{"se perdió el servidor de sonido", false};
    sonido.cortada = true;
    sonido.anunciar();  // the connection's loss is
  });
  const auto& durante = estado_en(2000ms);
  reloj.en(3000ms, [this] { sonido.fallo.reset(); });
  correr(4000ms);
  EXPECT_EQ(durante, mezclador::kReconectando);
  ASSERT_EQ(sonido.aperturas.size(), 2u);
  EXPECT_LE(sonido.aperturas[1].en, 3500ms);
  EXPECT_EQ(notas(), (Notas{"micrófono: Micro, 48000 Hz", "micrófono: se perdió el servidor de sonido",
                            "micrófono: Micro, 48000 Hz"}));
}

TEST_F(Bucle, ElAudioDelEquipoGrabaLaSalidaYSabeSiSonAltavoces) {
  struct Caso {
    std::optional<std::string> elegido;
    std::string nota;
    std::uint8_t altavoces;
  };
  for (const Caso& c : {Caso{std::nullopt, "audio del equipo: todo, con el reloj de Altavoz, 48000 Hz", 1},
                        Caso{"a2", "audio del equipo: Auriculares (elegida), 44100 Hz", 2}}) {
    Escena b;
    b.comun.elegido = c.elegido;
    b.correr(500ms, true);
    EXPECT_EQ(b.notas(), (Notas{c.nota}));
    EXPECT_EQ(b.comun.altavoces.load(), c.altavoces);
  }
}

TEST_F(Bucle, CascosEnchufadosALaMismaSalidaSeVenSinReabrir) {
  std::uint8_t antes = 0;
  reloj.en(990ms, [this, &antes] { antes = comun.altavoces.load(); });
  reloj.en(1000ms, [this] { sonido.salidas[0].altavoces = false; });
  correr(1300ms, true);
  EXPECT_EQ(antes, 1);
  EXPECT_EQ(comun.altavoces.load(), 2);
  EXPECT_EQ(sonido.aperturas.size(), 1u);
}

TEST_F(Bucle, SinSalidaElAudioDelEquipoNoEstaDisponibleYAvisaDeLaElegida) {
  comun.elegido = "a9";
  sonido.pred_salida.reset();
  correr(500ms, true);
  EXPECT_EQ(entrada->estado.load(), mezclador::kNoDisponible);
  EXPECT_EQ(avisos(), (std::vector<std::string>{"salida"}));
  EXPECT_EQ(notas(), (Notas{"audio del equipo: el elegido no está; se sigue con el predeterminado",
                            "audio del equipo: no hay ninguna salida"}));
}

TEST_F(Bucle, UnaFrecuenciaRaraNoSeAbre) {
  sonido.entradas[0].frecuencia = 4000;
  correr(300ms);
  EXPECT_TRUE(sonido.aperturas.empty());
  EXPECT_EQ(notas(), (Notas{"micrófono: no se abre Micro: frecuencia rara (4000)"}));
}

TEST_F(Bucle, UnaCapturaMudaMientrasOtroSuenaSeRehaceCadaVezMasTarde) {
  const std::string abre = "audio del equipo: todo, con el reloj de Altavoz, 48000 Hz";
  struct Caso {
    bool con_permiso;
    std::vector<std::string> avisos;
    Notas notas;
  };
  const Caso casos[] = {
      {true,
       {"sistemaSinSonido", "permisoAudioDelEquipo", "sistemaSinSonido", "sistemaSinSonido"},
       {abre, "audio del equipo: el tap calla 5 s con otra app sonando; se rehace", abre,
        "audio del equipo: el tap sólo da ceros; ¿falta el permiso del audio del sistema?",
        "audio del equipo: el tap calla 30 s con otra app sonando; se rehace", abre,
        "audio del equipo: el tap calla 120 s con otra app sonando; se rehace", abre,
        "audio del equipo: el tap calla 120 s con otra app sonando; se rehace", abre}},
      // Where recording the output needs no permission, none is said to be missing.
      {false,
       {"sistemaSinSonido", "sistemaSinSonido", "sistemaSinSonido"},
       {abre, "audio del equipo: el tap calla 5 s con otra app sonando; se rehace", abre,
        "audio del equipo: el tap calla 30 s con otra app sonando; se rehace", abre,
        "audio del equipo: el tap calla 120 s con otra app sonando; se rehace", abre,
        "audio del equipo: el tap calla 120 s con otra app sonando; se rehace", abre}},
  };
  for (const Caso& c : casos) {
    Escena e;
    e.sonido.valor = 0.0f;
    e.sonido.suenan = {4242};
    e.sonido.con_permiso = c.con_permiso;
    e.correr(280'000ms, true);
    // Rebuilt after 5 s, then 30 s, then every 120 s; the warning at most once a minute.
    EXPECT_EQ(momentos(e.sonido), (std::vector<milliseconds>{0ms, 5'000ms, 35'000ms, 155'000ms, 275'000ms}));
    EXPECT_EQ(e.avisos(), c.avisos);
    EXPECT_EQ(e.notas(), c.notas);
  }
}

// Where any client may record an output, its monitor's zeros are the truth: no warning, no rebuild.
TEST_F(Bucle, DondeElSilencioNoEsFalloUnaCapturaMudaNoSeRehace) {
  sonido.silencio_fallo = false;
  sonido.valor = 0.0f;
  sonido.suenan = {4242};
  correr(280'000ms, true);
  EXPECT_EQ(sonido.aperturas.size(), 1u);
  EXPECT_TRUE(avisos().empty());
  EXPECT_EQ(notas(), (Notas{"audio del equipo: todo, con el reloj de Altavoz, 48000 Hz"}));
}

TEST_F(Bucle, UnaCapturaMudaNoSeRehaceSiNadieMasSuena) {
  const auto propio = static_cast<std::int32_t>(getpid());
  for (const std::vector<std::int32_t>& suenan : {std::vector<std::int32_t>{}, {propio}, {77}}) {
    Escena e;
    e.comun.excluir = 77;
    e.sonido.valor = 0.0f;
    e.sonido.suenan = suenan;
    e.correr(200'000ms, true);
    EXPECT_EQ(e.sonido.aperturas.size(), 1u) << testing::PrintToString(suenan);
    EXPECT_TRUE(e.avisos().empty());
  }
}

TEST_F(Bucle, ElSonidoQueVuelvePoneLaCuentaACero) {
  sonido.valor = 0.0f;
  sonido.suenan = {4242};
  reloj.en(10'000ms, [this] { sonido.valor = 0.1f; });
  reloj.en(20'000ms, [this] { sonido.valor = 0.0f; });
  correr(30'000ms, true);
  // After the first rebuild the threshold would be 30 s; sound in between brings it back to 5 s.
  EXPECT_EQ(momentos(sonido), (std::vector<milliseconds>{0ms, 5'000ms, 25'000ms}));
}

TEST_F(Bucle, OtraFormaDeCapturarSoloAlReabrirYUnaNotaCadaVez) {
  const std::string abre = "audio del equipo: todo, con el reloj de Altavoz, 48000 Hz";
  reloj.en(3'000ms, [this] { sonido.excluido_suena = true; });
  reloj.en(8'000ms, [this] { sonido.excluido_suena = false; });
  correr(12'000ms, true);
  // Each change of what must be left out: one reopening at the next watch pass; the way of
  // capturing never changes while a capture is open.
  ASSERT_EQ(sonido.aperturas.size(), 3u);
  EXPECT_EQ(momentos(sonido), (std::vector<milliseconds>{0ms, 3'000ms, 8'000ms}));
  EXPECT_FALSE(sonido.aperturas[0].por_flujos);
  EXPECT_TRUE(sonido.aperturas[1].por_flujos);
  EXPECT_FALSE(sonido.aperturas[2].por_flujos);
  EXPECT_EQ(notas(), (Notas{abre, "audio del equipo: suena un excluido", abre, "audio del equipo: ya no suena", abre}));
  EXPECT_TRUE(avisos().empty());
}

TEST_F(Bucle, LosLimitesDelSistemaVanAlRegistro) {
  reloj.en(1'000ms, [this] { sonido.por_decir = {"un flujo sin proceso"}; });
  correr(3'000ms, true);
  EXPECT_EQ(notas(), (Notas{"audio del equipo: todo, con el reloj de Altavoz, 48000 Hz",
                            "audio del equipo: un flujo sin proceso"}));
  EXPECT_EQ(sonido.aperturas.size(), 1u);
}

}  // namespace
}  // namespace fuentes::captura
