// Reading a folder for its picture: where each chunk file stands against the journal, and the
// level of its decoded audio.
#include "dibujo/grabacion.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "apoyo/proceso.h"
#include "dibujo/niveles.h"
#include "dibujo/plano.h"
#include "opus/codificador.h"
#include "webm/flujo.h"

namespace dibujo {
namespace {

namespace fs = std::filesystem;

// `tramas` frames of a 440 Hz tone at half of full scale (-6 dBFS), as whole clusters; the part's
// first chunk (`desde` 0) starts with the stream header.
std::string trozo(std::uint32_t desde, std::uint32_t tramas) {
  // A fresh encoder for each call means that no chunk depends on the audio of another, at the cost
  // of a disturbed start.
  auto c = opus::Codificador::nuevo();
  EXPECT_TRUE(c);
  std::array<float, opus::kMuestrasPorTrama> m{};
  std::array<std::uint8_t, opus::kPaqueteMaximo> p{};
  webm::Bytes b = desde == 0 ? webm::cabecera_de_flujo(7, opus::kPreskipPorOmision) : webm::Bytes{};
  webm::Bytes bloques;
  for (std::uint32_t t = 0; t < tramas; ++t) {
    // A frame is 960 samples, 20 ms at 48 kHz. The phase counts from the chunk's own first frame,
    // so the tone starts anew in each chunk.
    for (int i = 0; i < opus::kMuestrasPorTrama; ++i)
      m[static_cast<std::size_t>(i)] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * (t * 960 + i) / 48000.0));
    const int n = c->codificar(m, p);
    webm::anadir_bloque(bloques, t % 50, std::span(p.data(), static_cast<std::size_t>(n)));
    // Closes a cluster after 50 frames (1 s) or at the last frame, so 60 frames give one cluster
    // of 50 and one of 10.
    if (t % 50 == 49 || t + 1 == tramas) {
      // The integer division rounds down to the cluster's first frame. With `desde` 500 and t =
      // 99, the cluster starts at (500 + 50) * 20 = 11000 ms.
      const auto cl = webm::cluster((desde + t / 50 * 50) * 20, bloques);
      b.insert(b.end(), cl.begin(), cl.end());
      bloques.clear();
    }
  }
  return {b.begin(), b.end()};
}

void escribir(const fs::path& ruta, const std::string& bytes) {
  fs::create_directories(ruta.parent_path());
  std::ofstream(ruta, std::ios::binary) << bytes;
}

// Puts one file in each position a chunk can have against a journal that counts two chunks and
// 1000 frames. States, times, levels and warnings are then checked on the same folder.
TEST(Grabacion, CadaTrozoSegunElDiarioYSuNivelDecodificado) {
  apoyo::CarpetaTemporal tmp;
  const fs::path c = tmp.ruta;
  diario::Diario d;
  d.meeting_id = "m";
  d.indice = 2;  // chunks 0 and 1 of part 1 are counted
  d.tramas = d.tramas_de_la_parte = 1000;
  ASSERT_TRUE(d.guardar(c));
  escribir(c / "p1/0-1000.webm", trozo(0, 500));
  escribir(c / "p1/1-11000.webm.part", trozo(500, 500));                  // counted, not renamed
  escribir(c / "p1/2-21000.webm.part", trozo(1000, 100) + "\x1f\x43");    // open, with a torn tail
  escribir(c / "p1/3-31000.webm", trozo(1100, 50));                       // beyond the journal
  escribir(c / "p2/0-40000.webm", trozo(0, 50));                          // a part the journal never began
  escribir(c / "p1/nota.txt", "not ours");

  const auto g = leer(c);
  ASSERT_TRUE(g) << g.error().mensaje;
  ASSERT_EQ(g->partes.size(), 2u);
  const auto& t = g->partes[0].trozos;
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0].estado, EstadoTrozo::Sellado);
  EXPECT_EQ(t[1].estado, EstadoTrozo::SinRenombrar);
  EXPECT_EQ(t[2].estado, EstadoTrozo::Abierto);
  EXPECT_EQ(t[3].estado, EstadoTrozo::FueraDelDiario);
  EXPECT_EQ(g->partes[1].trozos.at(0).estado, EstadoTrozo::FueraDelDiario);
  EXPECT_EQ(t[2].tramas, 100u);
  EXPECT_EQ(t[2].cola_rota(), 2u);
  // Audio position counts the frames of the earlier chunks in the part, whatever their state: (500
  // + 500 + 100) * 20 = 22000 ms.
  EXPECT_EQ(t[3].audio_desde_ms, 22000u);
  // Captured time takes in the open chunk and those beyond the journal, 24000 ms in total. Sealed
  // time covers the journal's 1000 frames, including the chunk that still has its .part name.
  EXPECT_EQ(g->capturado_ms(), (500 + 500 + 100 + 50 + 50) * 20u);
  EXPECT_EQ(g->sellado_ms(), 20000u);
  // The level of the -6 dBFS tone, folded into the columns where its frames fall: each chunk here
  // was encoded apart, so the decoder overshoots where one begins; the rest is the tone.
  const Plano plano(*g);
  const Niveles n = medir(*g, plano, 1000);
  EXPECT_EQ(n.fallidos, 0u);
  ASSERT_EQ(n.por_parte.size(), 2u);
  for (const auto& columnas : n.por_parte) {
    std::size_t con_audio = 0, en_el_tono = 0;
    for (const float c : columnas) {
      // Columns where no audio falls carry this marker and would spoil the proportion below.
      if (c <= kSinAudio) continue;
      ++con_audio;
      // Half amplitude is 20 * log10(0.5), about -6.02 dB, so columns between -7.5 and -4.5 count
      // as the tone.
      en_el_tono += std::fabs(c + 6.0f) < 1.5f;
      EXPECT_LT(c, 0.0f);
    }
    EXPECT_GE(con_audio, 2u);
    // Nine columns in ten must hold the tone, in whole numbers: 18 of 20 passes as 180 >= 180. The
    // rest is the allowance for the overshoot.
    EXPECT_GE(en_el_tono * 10, con_audio * 9) << en_el_tono << " of " << con_audio;
  }
  // Joined into one text so that the search depends neither on the order of the warnings nor on
  // their number.
  std::string avisos;
  for (const auto& a : g->avisos) avisos += a + "\n";
  for (const char* esperado : {"p1/1-11000.webm.part: el diario ya lo cuenta pero sigue como .part",
                               "p1/2-21000.webm.part: 2 bytes al final no forman un cluster entero",
                               "p1/2-21000.webm.part: trozo .part sin sellar, 0:00:02 de audio",
                               "p1/3-31000.webm: más allá de lo que dice el diario", "p2/0-40000.webm: más allá",
                               "grabación interrumpida"})
    EXPECT_NE(avisos.find(esperado), std::string::npos) << esperado << "\n" << avisos;
}

// Part 1 has chunks 0 and 3, so the hole lies between files. Part 2 has 0 and 1 while the
// journal's index is 4, so 2 and 3 are missing at the end, where just the journal can reveal it.
// The journal's 350 frames make 7 s; the four files of 50 frames make 4 s.
TEST(Grabacion, TrozosQueFaltanSeDicen) {
  apoyo::CarpetaTemporal tmp;
  const fs::path c = tmp.ruta;
  diario::Diario d;
  d.meeting_id = "m";
  d.parte = 2;
  d.indice = 4;
  d.tramas_de_la_parte = 200;
  d.tramas = 350;
  ASSERT_TRUE(d.guardar(c));
  escribir(c / "p1/0-1.webm", trozo(0, 50));
  escribir(c / "p1/3-2.webm", trozo(150, 50));
  escribir(c / "p2/0-3.webm", trozo(0, 50));
  escribir(c / "p2/1-4.webm", trozo(50, 50));
  const auto g = leer(c);
  ASSERT_TRUE(g) << g.error().mensaje;
  std::string avisos;
  for (const auto& a : g->avisos) avisos += a + "\n";
  EXPECT_NE(avisos.find("faltan los trozos 1 a 2 de la parte 1"), std::string::npos) << avisos;
  EXPECT_NE(avisos.find("faltan los trozos 2 a 3 de la parte 2"), std::string::npos) << avisos;
  EXPECT_NE(avisos.find("el diario cuenta 0:00:07 de audio sellado; los archivos que cuenta tienen 0:00:04"),
            std::string::npos)
      << avisos;
}

TEST(Grabacion, SinDiarioLosTrozosSeDibujanIgualYConAviso) {
  apoyo::CarpetaTemporal tmp;
  // 60 frames of 20 ms are the 1200 ms expected below, a length that has to come from the file
  // since there is no journal.
  escribir(fs::path(tmp.ruta) / "p1/0-5.webm", trozo(0, 60));
  const auto g = leer(tmp.ruta);
  ASSERT_TRUE(g) << g.error().mensaje;
  EXPECT_FALSE(g->diario);
  EXPECT_EQ(g->capturado_ms(), 1200u);
  ASSERT_FALSE(g->avisos.empty());
  EXPECT_NE(g->avisos[0].find("sin captura.json"), std::string::npos) << g->avisos[0];
}

// The names are ones the reader looks for, so the file type has to rule these entries out. Opening
// a pipe for reading with no writer would normally block, and the test would hang instead of
// failing. With the pipes and the link passed over, nothing is left to draw.
TEST(Grabacion, NadaPlantadoEnLaCarpetaLaCuelgaNiLaSacaDeElla) {
  apoyo::CarpetaTemporal tmp;
  const fs::path c = tmp.ruta;
  fs::create_directories(c / "p1");
  ASSERT_EQ(::mkfifo((c / "captura.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((c / "canal.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((c / "p1/0-1.webm").c_str(), 0600), 0);
  fs::create_symlink("/etc/passwd", c / "p1/1-2.webm");
  const auto g = leer(c);  // pipes are not opened, links not followed
  ASSERT_FALSE(g);
  EXPECT_NE(g.error().mensaje.find("no hay grabación"), std::string::npos) << g.error().mensaje;
}

}  // namespace
}  // namespace dibujo
