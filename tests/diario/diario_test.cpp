/*
 * Checks the recording journal in both directions: the exact JSON text it writes to captura.json,
 * and what it accepts or refuses when reading that text back. The writing tests compare whole
 * strings, so key order, indentation and escaping are part of the contract. The reading tests
 * build their input with con(), which edits a one-line valid journal, and compare complete error
 * messages including line and column. Any change to that base text therefore shifts the expected
 * columns.
 */
#include "diario/diario.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "apoyo/proceso.h"

namespace diario {
namespace {

namespace fs = std::filesystem;

// Values chosen to strain the writer: the meeting name needs several kinds of escaping, and the
// frame total, 3 × 2^32 = 12884901888, does not fit in 32 bits. salida_id stays unset so that it
// is written as null.
Diario ejemplo() {
  Diario d;
  d.meeting_id = "reunión \"7\"/a\\b\n\x01";
  d.estado = Estado::Paused;
  d.parte = 2;
  d.indice = 3;
  d.tramas_de_la_parte = 1500;
  d.tramas = 4294967296ULL * 3;
  d.inicio_ms = 1700000000000;
  d.ultima_senal_ms = 1700000012345;
  d.audio_del_equipo = true;
  d.entrada_id = "mic-1";
  d.huecos = {{"0b9f2c3e-1d2a-4f00-8a00-000000000001", 20000, 1500, "disco"},
              {"0b9f2c3e-1d2a-4f00-8a00-000000000002", 40000, 0, "motor"}};
  d.huerfana = false;
  d.micro_silenciado = true;
  return d;
}

const std::string kEjemplo = R"({
  "version": 1,
  "meetingId": "reunión \"7\"/a\\b\n\u0001",
  "estado": "Paused",
  "parte": 2,
  "indice": 3,
  "tramasDeLaParte": 1500,
  "tramas": 12884901888,
  "inicioMs": 1700000000000,
  "ultimaSenalMs": 1700000012345,
  "audioDelEquipo": true,
  "entradaId": "mic-1",
  "huecos": [
    {
      "id": "0b9f2c3e-1d2a-4f00-8a00-000000000001",
      "posicionMs": 20000,
      "duracionMs": 1500,
      "motivo": "disco"
    },
    {
      "id": "0b9f2c3e-1d2a-4f00-8a00-000000000002",
      "posicionMs": 40000,
      "duracionMs": 0,
      "motivo": "motor"
    }
  ],
  "huerfana": false,
  "salidaId": null,
  "microSilenciado": true
})";

TEST(Guardar, BytesExactos) {
  apoyo::CarpetaTemporal c;
  ASSERT_TRUE(ejemplo().guardar(c.ruta));
  const std::string primero = apoyo::leer_archivo(fs::path(c.ruta) / "captura.json");
  EXPECT_EQ(primero, kEjemplo);
  // The second save finds captura.json already there and must replace it with the same bytes,
  // neither appending nor failing.
  ASSERT_TRUE(ejemplo().guardar(c.ruta));
  EXPECT_EQ(apoyo::leer_archivo(fs::path(c.ruta) / "captura.json"), primero);
  auto leido = Diario::cargar(c.ruta);
  ASSERT_TRUE(leido) << leido.error().mensaje;
  EXPECT_EQ(*leido, ejemplo());
}

// Pins the defaults of a fresh journal, which starts at part 1 and chunk 0, and the empty gap list
// written as [] on one line.
TEST(Guardar, DiarioNuevoSinHuecos) {
  Diario d;
  d.meeting_id = "m";
  d.salida_id = "altavoces";
  EXPECT_EQ(d.texto(), R"({
  "version": 1,
  "meetingId": "m",
  "estado": "Recording",
  "parte": 1,
  "indice": 0,
  "tramasDeLaParte": 0,
  "tramas": 0,
  "inicioMs": 0,
  "ultimaSenalMs": 0,
  "audioDelEquipo": false,
  "entradaId": null,
  "huecos": [],
  "huerfana": false,
  "salidaId": "altavoces",
  "microSilenciado": false
})");
}

TEST(Guardar, BytesNoUtf8SeReemplazanYElDiarioSigueLegible) {
  Diario d;
  // The literal is split because "\xffb" would be read as a single hex escape. The last byte, C3,
  // opens a two-byte character that never ends; it and FF each become U+FFFD, the bytes EF BF BD.
  d.meeting_id = std::string("a\xff" "b\xc3", 4);
  auto r = Diario::leer(d.texto());
  ASSERT_TRUE(r) << r.error().mensaje;
  EXPECT_EQ(r->meeting_id, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

// A minimal valid journal with `extra` spliced in before the last member.
std::string con(std::string_view extra, std::string_view sin = "") {
  std::string base =
      R"({"version": 1, "meetingId": "m", "estado": "Recording", "parte": 1, "indice": 0, "tramasDeLaParte": 0,)"
      R"( "tramas": 0, "inicioMs": 5, "ultimaSenalMs": 6, "huecos": [], "audioDelEquipo": false)";
  // Cuts from the quoted name through the next comma, so `sin` must name a member that is present,
  // is not the last one and has no comma in its value.
  if (!sin.empty()) {
    const std::size_t p = base.find("\"" + std::string(sin) + "\"");
    const std::size_t fin = base.find(',', p);
    base.erase(p, fin + 1 - p);
  }
  // `extra` lands after audioDelEquipo, just before the closing brace, so it has to bring its own
  // leading comma.
  return base + std::string(extra) + "}";
}

TEST(Leer, OpcionalesAusentesYClavesDesconocidas) {
  auto d = Diario::leer(con(R"(, "otra": {"x": [1, 2.5, null, {"y": "z"}]}, "version2": -3)"));
  ASSERT_TRUE(d) << d.error().mensaje;
  EXPECT_FALSE(d->huerfana);
  EXPECT_FALSE(d->micro_silenciado);
  EXPECT_EQ(d->entrada_id, std::nullopt);
  EXPECT_EQ(d->salida_id, std::nullopt);
  // Unknown keys are accepted but not kept: writing the journal again drops them.
  EXPECT_EQ(d->texto().find("otra"), std::string::npos);

  // Another version number is no reason to refuse the journal, and the number read is kept.
  auto v7 = Diario::leer(con(R"(, "version": 7)", "version"));
  ASSERT_TRUE(v7);
  EXPECT_EQ(v7->version, 7u);
  auto sellado = Diario::leer(con(R"(, "estado": "Sealed")", "estado"));
  ASSERT_TRUE(sellado);
  EXPECT_EQ(sellado->estado, Estado::Sealed);
  auto con_espacios = Diario::leer(con("") + " \n\t\r\n");
  EXPECT_TRUE(con_espacios);
}

struct CasoMalo {
  const char* nombre;
  std::string texto;
  std::string mensaje;  // exact error text
};

TEST(Leer, ErroresConLineaYColumna) {
  // Columns count from 1. The base without its brace is 188 characters, so an added ", " fills 189
  // and 190 and a repeated key is reported at 191. A wrong value is reported where the value
  // starts: for "huerfana", 191 + 10 + 2 = 203. Taking a member out first moves everything left,
  // hence 179 or 189.
  const CasoMalo casos[] = {
      {"estado_en_minusculas", con(R"(, "estado": "sealed")", "estado"),
       R"(línea 1, columna 179: "estado" debe ser "Recording", "Paused" o "Sealed")"},
      {"parte_negativa", con(R"(, "parte": -1)", "parte"),
       R"(línea 1, columna 189: "parte" debe ser un entero sin signo de 32 bits)"},
      {"parte_2a32", con(R"(, "parte": 4294967296)", "parte"),
       R"(línea 1, columna 189: "parte" debe ser un entero sin signo de 32 bits)"},
      {"tramas_fraccion", con(R"(, "tramas": 1.5)", "tramas"),
       R"(línea 1, columna 189: "tramas" debe ser un entero sin signo de 64 bits)"},
      {"tramas_2a64", con(R"(, "tramas": 18446744073709551616)", "tramas"),
       R"(línea 1, columna 189: "tramas" debe ser un entero sin signo de 64 bits)"},
      {"texto_detras", con("") + " x", "línea 1, columna 191: texto después del valor"},
      {"clave_repetida", con(R"(, "parte": 1)"), R"(línea 1, columna 191: clave repetida "parte")"},
      {"falta_tramas", con("", "tramas"), R"(línea 1, columna 1: falta la clave "tramas")"},
      {"huerfana_no_bool", con(R"(, "huerfana": 0)"), R"(línea 1, columna 203: "huerfana" debe ser true o false)"},
      {"hueco_sin_motivo", con(R"(, "huecos": [{"id": "a", "posicionMs": 1, "duracionMs": 2}])", "huecos"),
       R"(línea 1, columna 189: falta la clave "motivo")"},
      {"no_es_objeto", "[1]", "línea 1, columna 1: el diario debe ser un objeto"},
      {"vacio", "", "línea 1, columna 1: fin inesperado del texto"},
      {"cortado", "{\n  \"version\": 1,\n  \"meet", "línea 3, columna 8: cadena sin cerrar"},
      {"utf8_malo", con(", \"x\": \"\xff\""), "línea 1, columna 196: cadena con UTF-8 no válido"},
      {"sustituto_suelto", con(R"(, "x": "\udc00")"), "línea 1, columna 203: sustituto UTF-16 suelto"},
  };
  for (const auto& c : casos) {
    auto r = Diario::leer(c.texto);
    ASSERT_FALSE(r) << c.nombre;
    // Errors in the text carry code 0, which tells them apart from file errors, where the code is
    // an errno.
    EXPECT_EQ(r.error().codigo, 0) << c.nombre;
    EXPECT_EQ(r.error().mensaje, c.mensaje) << c.nombre;
  }
}

TEST(Leer, AnidamientoHostilNoRevienta) {
  // With 100000 open brackets, a parser that recursed without a depth limit could exhaust the
  // stack, so the limit must trigger before the missing closing brackets matter.
  auto r = Diario::leer(con(", \"x\": " + std::string(100000, '[')));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().mensaje.find("anidamiento demasiado profundo"), std::string::npos);
}

TEST(Cargar, SinArchivoYErroresDeLectura) {
  apoyo::CarpetaTemporal c;
  auto r = Diario::cargar(c.ruta);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().codigo, ENOENT);
  EXPECT_EQ(r.error().mensaje, "sin captura.json");
  // A failed load must leave the folder empty, creating no journal of its own.
  EXPECT_TRUE(fs::is_empty(c.ruta));

  // A directory under the journal's name exists but cannot be read as a file, so the code must be
  // EISDIR and not the ENOENT of a missing journal.
  fs::create_directory(fs::path(c.ruta) / "captura.json");
  r = Diario::cargar(c.ruta);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().codigo, EISDIR);
}

}  // namespace
}  // namespace diario
