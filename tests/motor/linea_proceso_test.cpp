// The recording's timeline seen from outside: the real program records the simulated sources'
// test code, ffmpeg decodes the chunks, "codigo" reads back which second sits where; then the
// same across a process stopped for 8 s. (Kills: choque_proceso_test.cpp; a full disk:
// disco_lleno_proceso_test.cpp.)
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "apoyo/grabacion.h"
#include "apoyo/linea.h"

namespace {

using namespace apoyo;

struct Caso {
  std::string nombre;
  std::vector<std::string> extra;
};

TEST(Linea, CadaSegundoDeAmbasFuentesUnaVezYAUnSegundoDelAnterior) {
  // Both runs at once: the same 25 s cover the two clocks.
  const std::vector<Caso> casos = {{"ppm 0", {"--audio-del-equipo"}},
                                   {"ppm 100", {"--audio-del-equipo", "--ppm", "100"}}};
  std::vector<std::unique_ptr<Grabacion>> grabaciones;
  std::vector<Cliente> clientes;
  for (const auto& caso : casos) {
    grabaciones.push_back(std::make_unique<Grabacion>(caso.extra));
    clientes.push_back(grabaciones.back()->conectar());
    ASSERT_TRUE(clientes.back().esperar_evento("estado"));
  }
  std::this_thread::sleep_for(25s);
  for (std::size_t i = 0; i < casos.size(); ++i) {
    ASSERT_TRUE(parar(*grabaciones[i], clientes[i])) << casos[i].nombre;
  }

  for (std::size_t i = 0; i < casos.size(); ++i) {
    SCOPED_TRACE(casos[i].nombre);
    const Grabacion& g = *grabaciones[i];
    const auto d = g.diario();
    EXPECT_EQ(d["estado"], "Sealed");
    EXPECT_EQ(d["huecos"], comun::Json::array());
    const std::uint64_t tramas = d["tramas"];
    EXPECT_GE(tramas * 20, 24000u);

    ASSERT_EQ(d["parte"], 1);
    CarpetaTemporal tmp;
    const auto audio = decodificar_limpio(g.trozos(1), tmp.ruta);
    ASSERT_TRUE(audio.error.empty()) << audio.error;
    // ffmpeg drops the encoder's pre-skip from the front; every other frame comes back.
    EXPECT_NEAR(static_cast<double>(audio.muestras.size()), static_cast<double>(tramas * 960), 960.0);

    // The frame clock's first frame went out at the first chunk's capturadoEnMs and covers the
    // 20 ms before it; the code counts seconds from the journal's inicioMs.
    const double origen_ms =
        static_cast<double>(capturado_en(g.trozos(1).front())) - 20.0 - d["inicioMs"].get<double>();
    const auto codigo = leer_codigo(audio.muestras, tmp.ruta);
    for (const char* canal : {"micro", "sistema"}) {
      const auto lecturas = lecturas_de(codigo[canal]);
      const auto c = continuidad(lecturas);
      // Latency from the source to the recording: when the word was recorded (position in the
      // audio, on the frame clock) against when the source played it.
      const double ventana_ms = std::string(canal) == "sistema" ? 500.0 : 0.0;
      double latencia_ms = 0;
      for (const auto& l : lecturas)
        latencia_ms += (origen_ms + l.ms - (static_cast<double>(l.segundo) * 1000.0 + ventana_ms)) /
                       static_cast<double>(lecturas.size());
      std::printf("[%s %s] latencia media %.1f ms\n", casos[i].nombre.c_str(), canal, latencia_ms);
      // About the 100 ms that the channel keeps buffered; a source thread held up by a loaded
      // machine can prime it fuller, and the steering drains the surplus only slowly.
      EXPECT_GE(latencia_ms, 50.0) << canal;
      EXPECT_LE(latencia_ms, 300.0) << canal;
      std::printf("[%s %s] %zu segundos (%llu..%llu), separación %.0f..%.0f ms, %.3f ms por segundo, residuo %.1f ms\n",
                  casos[i].nombre.c_str(), canal, lecturas.size(), static_cast<unsigned long long>(c.primero),
                  static_cast<unsigned long long>(c.ultimo), c.minimo_ms, c.maximo_ms, c.pendiente_ms, c.residuo_ms);
      EXPECT_TRUE(c.consecutivos) << canal << ": " << codigo[canal].dump();
      // Every second of the audio is there: the first and the last may be cut by the ends.
      EXPECT_GE(lecturas.size() + 2, tramas * 20 / 1000) << canal;
      EXPECT_GE(c.minimo_ms, 1000.0 - kSeparacionToleranciaMs) << canal;
      EXPECT_LE(c.maximo_ms, 1000.0 + kSeparacionToleranciaMs) << canal;
      // No slow slip either: a second of code is a second of audio, within the 0.1 % that the
      // drift correction may bend, and no reading strays from that line by more than one
      // reading's own error (5 ms placement, 1 ms rounding, the codec's blur).
      EXPECT_NEAR(c.pendiente_ms, 1000.0, 1.0) << canal;
      EXPECT_LE(c.residuo_ms, 10.0) << canal;
    }
    // The computer audio's word of a second starts half a second after the microphone's. Both
    // inputs are steered to about 100 ms buffered, but each primes on its own and the steering
    // is slow (tens of seconds), so they stay aligned within that buffer, not to the sample.
    const auto desfase = desfase_entre(lecturas_de(codigo["micro"]), lecturas_de(codigo["sistema"]));
    ASSERT_TRUE(desfase.parejas > 0);
    std::printf("[%s] sistema - micro: %.2f..%.2f ms\n", casos[i].nombre.c_str(), desfase.minimo_ms,
                desfase.maximo_ms);
    EXPECT_GE(desfase.minimo_ms, 500.0 - 100.0);
    EXPECT_LE(desfase.maximo_ms, 500.0 + 100.0);
  }
}

TEST(Linea, UnParonDejaUnHuecoDelTiempoQueFaltaEnElAudio) {
  Grabacion g({"--audio-del-equipo"});
  Cliente c = g.conectar();
  ASSERT_TRUE(c.esperar_evento("estado"));
  std::this_thread::sleep_for(6s);
  // The whole process stands still, sources included; the inputs keep the newest 5 s.
  const auto s = kesp({"suspender", "--pid", std::to_string(g.hijo.pid), "--ms", "8000"});
  ASSERT_EQ(s.estado, 0) << s.error;
  auto hueco = c.esperar_evento("hueco");
  ASSERT_TRUE(hueco);
  EXPECT_EQ((*hueco)["motivo"], "paron");
  const double gap_ms = (*hueco)["duracionMs"].get<double>();
  const double posicion_ms = (*hueco)["posicionMs"].get<double>();
  // 8 s stopped, less what the input still held (up to 5 s of audio, 245 frames and more).
  EXPECT_GE(gap_ms, 2000.0);
  EXPECT_LE(gap_ms, 8000.0);
  std::this_thread::sleep_for(6s);
  ASSERT_TRUE(parar(g, c));

  const auto d = g.diario();
  ASSERT_EQ(d["huecos"].size(), 1u) << d["huecos"].dump();
  EXPECT_EQ(d["huecos"][0]["duracionMs"], (*hueco)["duracionMs"]);
  CarpetaTemporal tmp;
  const auto audio = decodificar_limpio(g.trozos(1), tmp.ruta);
  ASSERT_TRUE(audio.error.empty()) << audio.error;
  const auto codigo = leer_codigo(audio.muestras, tmp.ruta);
  for (const char* canal : {"micro", "sistema"}) {
    SCOPED_TRACE(canal);
    const auto lecturas = lecturas_de(codigo[canal]);
    // Only one place where the code time skips, and the skip is the gap's length.
    const auto s = saltos(lecturas, 100.0);
    ASSERT_EQ(s.size(), 1u) << codigo[canal].dump();
    const Lectura& antes = lecturas[s[0].antes];
    const Lectura& despues = lecturas[s[0].antes + 1];
    std::printf("[paron %s] hueco %.0f ms en %.0f ms; el código salta %.2f ms entre el segundo %llu (%.2f ms) y el "
                "%llu (%.2f ms): diferencia %.2f ms\n",
                canal, gap_ms, posicion_ms, s[0].salto_ms, static_cast<unsigned long long>(antes.segundo), antes.ms,
                static_cast<unsigned long long>(despues.segundo), despues.ms, s[0].salto_ms - gap_ms);
    EXPECT_NEAR(s[0].salto_ms, gap_ms, 100.0);
    // The gap sits where the code time skips, at the position it reports.
    EXPECT_GT(posicion_ms, antes.ms);
    EXPECT_LE(posicion_ms, despues.ms + 20.0);
    // Elsewhere the seconds follow each other as always.
    std::vector<Lectura> sin_salto(lecturas.begin(), lecturas.begin() + static_cast<std::ptrdiff_t>(s[0].antes) + 1);
    EXPECT_TRUE(continuidad(sin_salto).consecutivos);
    sin_salto.assign(lecturas.begin() + static_cast<std::ptrdiff_t>(s[0].antes) + 1, lecturas.end());
    EXPECT_TRUE(continuidad(sin_salto).consecutivos);
  }
}

}  // namespace
