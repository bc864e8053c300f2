/*
 * Checks the encoder twice: with the real Opus library, for packet size and lookahead, and with a
 * fake one whose answers the test sets. The fake keeps its answers and counters in static members,
 * which its functions read and update, so they have to be reset before each case. With it, every
 * failure during creation must give its exact message and leave no encoder undestroyed.
 */
#include "opus/codificador.h"

#include <gtest/gtest.h>

#include <opus/opus.h>

#include <array>
#include <cmath>

namespace opus {
namespace {

TEST(Codificador, Real) {
  auto c = Codificador::nuevo();
  ASSERT_TRUE(c) << c.error();
  // 312 samples at 48 kHz are 6.5 ms.
  EXPECT_EQ(c->lookahead, 312);
  std::array<float, kMuestrasPorTrama> tono{};
  for (int i = 0; i < kMuestrasPorTrama; ++i) tono[i] = 0.3f * std::sin(2 * 3.14159265f * 440 * i / 48000.0f);
  std::array<std::uint8_t, kPaqueteMaximo> paquete{};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c->codificar(tono, paquete), 120);  // 48 kbit/s constant: 120 bytes per 20 ms
  c->reiniciar();
  EXPECT_EQ(c->codificar(tono, paquete), 120);
}

// A library whose every answer a test chooses, counting creations and destructions.
struct Falsa {
  static inline int error_crear = 0, r_bitrate = 0, r_vbr = 0, r_lookahead = 0;
  static inline std::int32_t lookahead = 312;
  static inline int creados = 0, destruidos = 0;
  static inline std::vector<std::pair<int, int>> peticiones;
  // A made-up address, used only as a token: the fake functions hand it out and take it back but
  // never read through it.
  static inline OpusEncoder* const kHandle = reinterpret_cast<OpusEncoder*>(0x1000);

  static void reiniciar() {
    error_crear = r_bitrate = r_vbr = r_lookahead = 0;
    lookahead = 312;
    creados = destruidos = 0;
    peticiones.clear();
  }
  static Biblioteca biblioteca() {
    return {[](int* e) {
              *e = error_crear;
              // The creation is counted even when an error code is set, and a handle is still
              // returned. The "crear" case therefore expects that handle to be destroyed too.
              ++creados;
              return kHandle;
            },
            [](OpusEncoder*, int p, int v) {
              peticiones.emplace_back(p, v);
              return p == OPUS_SET_BITRATE_REQUEST ? r_bitrate : r_vbr;
            },
            [](OpusEncoder*, std::int32_t* v) {
              *v = lookahead;
              return r_lookahead;
            },
            [](OpusEncoder*) { ++destruidos; }};
  }
};

struct CasoFallo {
  const char* nombre;
  void (*preparar)();
  const char* mensaje;
};

TEST(Codificador, CadaFalloDestruyeUnaVez) {
  const CasoFallo casos[] = {
      {"crear", [] { Falsa::error_crear = -3; }, "opus_encoder_create: -3"},
      {"bitrate", [] { Falsa::r_bitrate = -1; }, "opus_encoder_ctl(4002): -1"},
      {"vbr", [] { Falsa::r_vbr = -5; }, "opus_encoder_ctl(4006): -5"},
      {"lookahead", [] { Falsa::r_lookahead = -7; }, "OPUS_GET_LOOKAHEAD: -7"},
      {"lookahead_65536", [] { Falsa::lookahead = 65536; }, "lookahead 65536"},
      {"lookahead_negativo", [] { Falsa::lookahead = -1; }, "lookahead -1"},
  };
  const Biblioteca lib = Falsa::biblioteca();
  for (const auto& c : casos) {
    Falsa::reiniciar();
    c.preparar();
    auto r = Codificador::nuevo(lib);
    ASSERT_FALSE(r) << c.nombre;
    EXPECT_EQ(r.error(), c.mensaje) << c.nombre;
    // A failed result holds no encoder that could be destroyed later, so the counts must already
    // match here.
    EXPECT_EQ(Falsa::destruidos, Falsa::creados) << c.nombre;
  }

  Falsa::reiniciar();
  // The highest lookahead accepted; 65536 is refused above, as the pre-skip field of an Opus
  // header has 16 bits.
  Falsa::lookahead = 65535;
  {
    auto r = Codificador::nuevo(lib);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->lookahead, 65535);
    Codificador movido = std::move(*r);
    // Moving hands over the handle without destroying it. When the block ends both objects go
    // away, yet the count must be 1, so the moved-from one must not destroy it again.
    EXPECT_EQ(Falsa::destruidos, 0);
    EXPECT_EQ(Falsa::peticiones, (std::vector<std::pair<int, int>>{{4002, 48000}, {4006, 0}}));
  }
  EXPECT_EQ(Falsa::destruidos, 1);
}

}  // namespace
}  // namespace opus
