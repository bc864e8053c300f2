// Chunks and gaps on the picture's wall-clock axis.
#include "dibujo/plano.h"

#include <gtest/gtest.h>

namespace dibujo {
namespace {

Trozo trozo(std::uint64_t capturado_en_ms, std::uint64_t audio_desde_ms, std::uint64_t tramas) {
  Trozo t;
  t.parte = 1;
  t.capturado_en_ms = capturado_en_ms;
  t.audio_desde_ms = audio_desde_ms;
  t.tramas = tramas;
  return t;
}

diario::Hueco hueco(std::uint64_t posicion_ms, std::uint64_t duracion_ms) { return {"h", posicion_ms, duracion_ms, "paron"}; }

// Two 10 s chunks; gaps inside the first (given out of order), at the second's start, and after
// all audio. A frame's wall clock counts the gaps inside its chunk before it.
TEST(Plano, CadaHuecoEnSuSitioYCadaTramaTrasLosHuecosQueLaPreceden) {
  Grabacion g;
  g.diario.emplace();
  g.diario->inicio_ms = 100'000;
  g.diario->huecos = {hueco(7000, 500), hueco(2000, 1000), hueco(10'000, 4000), hueco(20'000, 3000)};
  g.partes.push_back({1, {trozo(100'000, 0, 500), trozo(115'500, 10'000, 500)}});
  const Plano p(g);

  ASSERT_EQ(p.de_hueco.size(), 4u);
  EXPECT_EQ(p.de_hueco[1].desde, 102'000u);           // 2 s into the first chunk's audio
  EXPECT_EQ(p.de_hueco[1].hasta, 103'000u);
  EXPECT_EQ(p.de_hueco[0].desde, 100'000u + 7000 + 1000);  // after the earlier gap's second
  EXPECT_EQ(p.de_hueco[2].hasta, 115'500u);           // ends where the second chunk begins
  EXPECT_EQ(p.de_hueco[2].desde, 111'500u);
  EXPECT_EQ(p.de_hueco[3].desde, 125'500u);           // follows all the audio
  EXPECT_EQ(p.de_trozo[0].hasta, 100'000u + 10'000 + 1500);

  Plano::Reloj reloj{p, 0};
  for (const auto& [audio, pared] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {0, 100'000}, {1980, 101'980}, {2000, 103'000}, {6980, 107'980}, {7000, 108'500}, {9980, 111'480}})
    EXPECT_EQ(reloj.en(audio), pared) << audio;
}

}  // namespace
}  // namespace dibujo
