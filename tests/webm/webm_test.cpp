/*
 * Compares the WebM writer with bytes worked out by hand, from single sizes and integers up to the
 * stream header and a full cluster, and then reads headers back. The expected bytes are written as
 * hex text and joined with the helpers below. The last test feeds the writer's output to the
 * reader, so the two must agree on the format.
 */
#include <gtest/gtest.h>

#include "webm/elemento.h"
#include "webm/flujo.h"
#include "webm/lector.h"

namespace webm {
namespace {

// Two digits make a byte, and any other character is skipped, so spaces are free. A pending high
// digit is held in alto, with -1 for none: "7F" gives 7 * 16 + 15 = 127. An odd last digit is
// dropped.
Bytes hex(std::string_view t) {
  Bytes b;
  int alto = -1;
  for (char c : t) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (alto < 0) {
      alto = v;
    } else {
      b.push_back(static_cast<std::uint8_t>(alto * 16 + v));
      alto = -1;
    }
  }
  return b;
}

Bytes ascii(std::string_view t) { return Bytes(t.begin(), t.end()); }

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Size bytes of an element of ID A3 with a payload of `n` bytes.
Bytes tamano_de(std::size_t n) {
  // Removing the one-byte ID in front and the n payload bytes behind leaves just the size field.
  Bytes e = elemento(0xA3, Bytes(n, 0));
  return Bytes(e.begin() + 1, e.end() - static_cast<std::ptrdiff_t>(n));
}

TEST(Elemento, TamanosMinimos) {
  // One byte carries 7 bits of size, but all ones means "unknown", so 126 is the last value that
  // fits and 127 moves to two bytes, 40 7F. The same step comes at 16383 and 2097151.
  const std::pair<std::size_t, const char*> casos[] = {
      {0, "80"}, {126, "FE"}, {127, "40 7F"}, {16382, "7F FE"}, {16383, "20 3F FF"}, {2097150, "3F FF FE"},
      {2097151, "10 1F FF FF"},
  };
  for (const auto& [n, esperado] : casos) EXPECT_EQ(tamano_de(n), hex(esperado)) << n;
}

TEST(Elemento, IdsDeUnoACuatroBytes) {
  EXPECT_EQ(elemento(0xA3, {}), hex("A3 80"));
  EXPECT_EQ(elemento(0x4286, hex("01")), hex("42 86 81 01"));
  EXPECT_EQ(elemento(0x2AD7B1, {}), hex("2A D7 B1 80"));
  EXPECT_EQ(elemento(0x1A45DFA3, {}), hex("1A 45 DF A3 80"));
}

TEST(Elemento, Enteros) {
  // Zero still takes one byte; other values drop their leading zero bytes.
  EXPECT_EQ(entero(0), hex("00"));
  EXPECT_EQ(entero(1000), hex("03 E8"));
  EXPECT_EQ(entero(6500000), hex("63 2E A0"));
  EXPECT_EQ(entero(0x0102030405060708ULL), hex("01 02 03 04 05 06 07 08"));
}

const Bytes kEbml = hex("1A 45 DF A3 9F 42 86 81 01 42 F7 81 01 42 F2 81 04 42 F3 81 08 42 82 84 77 65 62 6D 42 87 81 04 42 85 81 02");
// The segment's size is the eight-byte "unknown" value, since the length of a stream is not known
// when its header is written.
const Bytes kSegmento = hex("18 53 80 67 01 FF FF FF FF FF FF FF");
const Bytes kInfo = hex("15 49 A9 66 A2 2A D7 B1 83 0F 42 40 4D 80 8C") + ascii("kesp-captura") + hex("57 41 89") + ascii("KESP KESP");

TEST(Cabecera, ByteAByteConUidDeOchoBytes) {
  const Bytes pista = hex("D7 81 01  73 C5 88 01 02 03 04 05 06 07 08  83 81 02  86 86") + ascii("A_OPUS") +
                      hex("63 A2 93 4F 70 75 73 48 65 61 64 01 01 38 01 80 BB 00 00 00 00 00") +
                      hex("56 AA 83 63 2E A0  56 BB 84 04 C4 B4 00") +
                      hex("E1 8D B5 88 40 E7 70 00 00 00 00 00 9F 81 01");
  // 75 is 4B, written as CB in the track's size. Adding the AE and CB bytes gives 77, hence CD for
  // the list around it. The delay appears in two units: 312 samples as 38 01, low byte first, and
  // 6500000 ns as 63 2E A0.
  ASSERT_EQ(pista.size(), 75u);
  const Bytes esperado = kEbml + kSegmento + kInfo + hex("16 54 AE 6B CD AE CB") + pista;
  ASSERT_EQ(kEbml.size(), 36u);
  ASSERT_EQ(kInfo.size(), 39u);
  const Bytes c = cabecera_de_flujo(0x0102030405060708ULL, 312);
  EXPECT_EQ(c.size(), 169u);
  EXPECT_EQ(c, esperado);
}

// The first 87 bytes are the three fixed blocks, 36 + 12 + 39, so neither the uid nor the pre-skip
// may alter them. A uid of 0 is not valid in Matroska and is written as 1.
TEST(Cabecera, LosPrimeros87BytesNoCambianYElUidCeroEsUno) {
  const Bytes a = cabecera_de_flujo(0, 312), b = cabecera_de_flujo(77, 0);
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 87, (kEbml + kSegmento + kInfo).begin()));
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 87, b.begin()));
  const Bytes uid1 = hex("73 C5 81 01");
  EXPECT_NE(std::search(a.begin(), a.end(), uid1.begin(), uid1.end()), a.end());
  // Pre-skip 0: CodecDelay 0 is the single byte 00.
  const Bytes retraso0 = hex("56 AA 81 00");
  EXPECT_NE(std::search(b.begin(), b.end(), retraso0.begin(), retraso0.end()), b.end());
}

TEST(Cluster, TimecodesYBloques) {
  EXPECT_EQ(cluster(0, {}), hex("1F 43 B6 75 83 E7 81 00"));
  EXPECT_EQ(cluster(1000, {}), hex("1F 43 B6 75 84 E7 82 03 E8"));

  Bytes bloques;
  const Bytes paquete(120, 0x55);
  for (std::uint32_t i = 0; i < 50; ++i) anadir_bloque(bloques, i, paquete);
  // Each block takes 126 bytes: ID, size, track number, two bytes of relative time, flags and the
  // 120-byte packet. Fifty of them make 6300.
  ASSERT_EQ(bloques.size(), 6300u);
  EXPECT_EQ(Bytes(bloques.begin(), bloques.begin() + 6), hex("A3 FC 81 00 00 80"));
  EXPECT_EQ(Bytes(bloques.end() - 126, bloques.end() - 120), hex("A3 FC 81 03 D4 80"));  // 49 × 20 = 980
  const Bytes c = cluster(10000, bloques);
  // The payload is 4 bytes of timecode element plus 6300 of blocks. Its size 18A0 needs two bytes
  // and gains the length marker 40, giving 58 A0; with the 4-byte ID the total is 4 + 2 + 6304 =
  // 6310.
  EXPECT_EQ(Bytes(c.begin(), c.begin() + 10), hex("1F 43 B6 75 58 A0 E7 82 27 10"));  // 6304 = 0x18A0
  EXPECT_EQ(c.size(), 6310u);
}

// With an id but no tamano, the header is valid and its size is unknown.
struct CasoLector {
  const char* bytes;
  std::optional<std::uint32_t> id;  // nothing expected when absent
  std::optional<std::uint64_t> tamano;
};

TEST(Lector, Cabeceras) {
  // Sizes longer than needed are accepted, as in 10 00 00 05 for 5. Rejected are empty input, a
  // first byte of 00, which has no length marker, and fields cut short: 20 announces three bytes
  // and only two are there.
  const CasoLector casos[] = {
      {"1A 45 DF A3 01 FF FF FF FF FF FF FF", 0x1A45DFA3, std::nullopt},
      {"A3 81", 0xA3, 1},
      {"A3 FF", 0xA3, std::nullopt},
      {"A3 40 7F", 0xA3, 127},
      {"1F 43 B6 75 10 00 00 05", 0x1F43B675, 5},
      {"", std::nullopt, std::nullopt},
      {"00 81", std::nullopt, std::nullopt},
      {"1A 45 DF", std::nullopt, std::nullopt},
      {"A3", std::nullopt, std::nullopt},
      {"A3 00", std::nullopt, std::nullopt},
      {"A3 20 00", std::nullopt, std::nullopt},
  };
  for (const auto& c : casos) {
    const Bytes b = hex(c.bytes);
    Lector l{b};
    auto r = l.cabecera();
    if (!c.id) {
      EXPECT_FALSE(r) << c.bytes;
      continue;
    }
    ASSERT_TRUE(r) << c.bytes;
    EXPECT_EQ(r->id, *c.id) << c.bytes;
    EXPECT_EQ(r->tamano, c.tamano) << c.bytes;
    // The position stops right after the header, even when the payload it announces is absent, as
    // in "A3 81".
    EXPECT_EQ(l.pos, b.size()) << c.bytes;
  }
}

TEST(Lector, LeeLoQueSeEscribe) {
  const Bytes c = cabecera_de_flujo(5, 312);
  Lector l{c};
  for (std::uint32_t id : {0x1A45DFA3u, 0x18538067u, 0x1549A966u, 0x1654AE6Bu}) {
    auto r = l.cabecera();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, id);
    // A known size is skipped to reach the next sibling. The segment has none, so the reader stays
    // inside it and the next header is that of its first child.
    if (r->tamano) l.pos += *r->tamano;
  }
  EXPECT_EQ(l.pos, c.size());
}

}  // namespace
}  // namespace webm
