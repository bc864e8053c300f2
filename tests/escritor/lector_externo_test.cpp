// An outside reader: the chunks of one part, concatenated, are a WebM stream that ffprobe and
// ffmpeg read like any other.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <stdexcept>

#include "apoyo/omitir.h"
#include "escritor/escritor.h"
#include "escritor/fabricar.h"
#include "opus/codificador.h"

namespace escritor {
namespace {

namespace fs = std::filesystem;

// An exit status of 0 counts as present; a start that throws and a non-zero exit both read as
// absent, so the test is skipped instead of failing.
bool hay_ffprobe() {
  try {
    return apoyo::ejecutar({"ffprobe", "-version"}).estado == 0;
  } catch (const std::runtime_error&) {  // not on PATH: it cannot even be started
    return false;
  }
}

TEST(LectorExterno, FfprobeYFfmpegLeenLaParte) {
  if (!hay_ffprobe()) KESP_OMITIR("sin ffprobe");
  apoyo::CarpetaTemporal c;
  auto cod = opus::Codificador::nuevo();
  ASSERT_TRUE(cod);
  Escritor e = fabricar::escritor_nuevo(c.ruta);
  // The encoder's own lookahead, set before any frame is added; the lower bound on the decoded
  // samples at the end allows for the same number.
  e.preskip = cod->lookahead;

  constexpr std::uint32_t kTramas = 1537;  // three sealed chunks and a short fourth
  std::array<float, opus::kMuestrasPorTrama> tono{};
  std::array<std::uint8_t, opus::kPaqueteMaximo> paquete{};
  for (std::uint32_t t = 0; t < kTramas; ++t) {
    // The phase runs on from t * 960 + i, so the tone has no jump between frames; 960 samples at
    // 48000 Hz are 20 ms.
    for (int i = 0; i < opus::kMuestrasPorTrama; ++i)
      tono[i] = 0.25f * std::sin(2 * 3.14159265f * 440 * static_cast<float>(t * 960 + i) / 48000.0f);
    const int n = cod->codificar(tono, paquete);
    ASSERT_GT(n, 0);
    ASSERT_TRUE(e.agregar_trama(std::span(paquete).first(static_cast<std::size_t>(n)), 1000 + t));
  }
  // The writer seals by itself at 500 frames, so 1537 - 3 * 500 = 37 frames are still open here.
  // Without this call the fourth file would keep its ".part" name.
  ASSERT_TRUE(e.sellar());

  // Each name is the index and the capture time of the chunk's first frame: frame 500 was added at
  // 1000 + 500, hence "1-1500".
  const std::vector<std::string> trozos{"0-1000.webm", "1-1500.webm", "2-2000.webm", "3-2500.webm"};
  ASSERT_EQ(fabricar::nombres(fs::path(c.ruta) / "p1"), trozos);
  const fs::path unido = fs::path(c.ruta) / "parte1.webm";
  {
    // The inner scope closes the stream, so all bytes are written out before ffprobe opens the
    // file.
    std::ofstream f(unido, std::ios::binary);
    for (const auto& t : trozos) f << apoyo::leer_archivo(fs::path(c.ruta) / "p1" / t);
  }

  auto sonda = apoyo::ejecutar({"ffprobe", "-v", "error", "-show_entries",
                                "format=format_name:stream=codec_name,channels,sample_rate", "-of",
                                "default=noprint_wrappers=1", unido});
  ASSERT_EQ(sonda.estado, 0) << sonda.error;
  EXPECT_EQ(sonda.error, "");
  EXPECT_EQ(sonda.salida, "codec_name=opus\nsample_rate=48000\nchannels=1\nformat_name=matroska,webm\n");

  const fs::path pcm = fs::path(c.ruta) / "parte1.s16";
  auto deco = apoyo::ejecutar({"ffmpeg", "-v", "error", "-nostdin", "-i", unido, "-f", "s16le", "-ac", "1", "-ar",
                               "48000", pcm});
  ASSERT_EQ(deco.estado, 0) << deco.error;
  EXPECT_EQ(deco.error, "");
  // Mono s16le takes two bytes a sample. The count may fall short of 1537 * 960 = 1475520 by at
  // most the preskip, which a decoder may drop from the start.
  const std::uint64_t muestras = fs::file_size(pcm) / 2;
  EXPECT_LE(muestras, std::uint64_t{kTramas} * 960);
  EXPECT_GE(muestras, std::uint64_t{kTramas} * 960 - e.preskip);
}

}  // namespace
}  // namespace escritor
