// The live view's model: events and snapshots in, lines of text out, on a clock the test drives.
#include "control/vista.h"

#include <gtest/gtest.h>

namespace control::vista {
namespace {

using comun::Json;

// An event carries "evento" and "datos" but no "id" or "ok"; a reply to an order has those two
// instead, and recibir takes both shapes.
Json evento(const char* nombre, Json datos) { return {{"evento", nombre}, {"datos", std::move(datos)}}; }

// The times are picked to show hours, minutes and seconds at once: 3723000 ms must be drawn as
// 1:02:03 and 3720000 ms as 1:02:00.
Json instantanea(const char* estado, const char* micro, const char* equipo) {
  return {{"meetingId", "m1"}, {"estado", estado}, {"parte", 1}, {"capturadoMs", 3723000}, {"selladoMs", 3720000},
          {"retenidoMs", 0}, {"huecos", Json::array()}, {"pid", 42},
          {"microfono", {{"estado", micro}, {"silenciado", false}}},
          {"audioDelEquipo", {{"activo", true}, {"estado", equipo}}}};
}

std::string pantalla(const Vista& v, std::size_t ancho = 100) {
  std::string r;
  for (const auto& l : v.lineas(ancho, 0)) r += l + "\n";
  return r;
}

bool contiene(const std::string& t, const std::string& p) { return t.find(p) != std::string::npos; }

TEST(Vista, UnaInstantaneaDaEstadoFuentesYTiempos) {
  Vista v;
  v.recibir(evento("estado", instantanea("Recording", "capturando", "sinPermiso")), 1000);
  const auto p = pantalla(v);
  EXPECT_TRUE(contiene(p, "reunión «m1» · pid 42")) << p;
  EXPECT_TRUE(contiene(p, "● GRABANDO   parte 1   capturado 1:02:03   sellado 1:02:00")) << p;
  EXPECT_TRUE(contiene(p, "micrófono  capturando")) << p;
  EXPECT_TRUE(contiene(p, "equipo     sin permiso")) << p;
  // A pause and a source change, as a later reply's snapshot tells them, become events.
  Json r = {{"id", "vista"}, {"ok", true}, {"datos", instantanea("Paused", "reconectando", "sinPermiso")}};
  // This must follow the first snapshot on the same Vista: the "capturando → reconectando…" line
  // needs the earlier state to compare with.
  v.recibir(r, 2000);
  const auto q = pantalla(v);
  EXPECT_TRUE(contiene(q, "‖ EN PAUSA")) << q;
  EXPECT_TRUE(contiene(q, "en pausa")) << q;
  EXPECT_TRUE(contiene(q, "micrófono: capturando → reconectando…")) << q;
}

TEST(Vista, ElPicoSeSostieneUnMomentoYLuegoBaja) {
  Nivel n;
  n.poner(-10.0, 0);
  n.poner(-40.0, 100);
  EXPECT_EQ(n.pico, -10.0);
  // The hold ends exactly at kPicoRetenidoMs: one millisecond earlier -10 still stands, and at the
  // limit the current -40 replaces it.
  n.poner(-40.0, kPicoRetenidoMs - 1);
  EXPECT_EQ(n.pico, -10.0);
  n.poner(-40.0, kPicoRetenidoMs);
  EXPECT_EQ(n.pico, -40.0);
  // Six cells fit a scale of 10 dB each from -60 to 0, so -40 fills two. The peak is also -40, so
  // no separate mark shows.
  EXPECT_EQ(barra(n, 6), "██····");
  n.poner(-60.0, kPicoRetenidoMs + 10);
  EXPECT_EQ(barra(n, 6), "·|····");  // the held peak over an empty bar
  // The -40 peak dates from kPicoRetenidoMs, so its hold is over by now, and with no level either
  // the bar is empty.
  n.poner(std::nullopt, 2 * kPicoRetenidoMs + 20);
  EXPECT_EQ(barra(n, 6), "······");
}

TEST(Vista, CadaEventoEsUnaLineaLegibleYSinEscapesDeTerminal) {
  Vista v;
  struct Caso {
    Json linea;
    std::string texto;
  };
  const std::vector<Caso> casos = {
      {evento("trozo", {{"parte", 2}, {"indice", 3}, {"ms", 10000}, {"bytes", 62464}, {"selladoMs", 50000}}),
       "trozo p2/3 sellado: 10,0 s, 61,0 KiB"},
      {evento("parte", {{"parte", 3}}), "empieza la parte 3"},
      {evento("hueco", {{"motivo", "paron"}, {"duracionMs", 2500}, {"posicionMs", 61000}, {"id", "x"}}),
       "hueco «paron» de 2,5 s en 0:01:01"},
      {evento("aviso", {{"tipo", "disco"}}), "aviso: disco lleno"},
      {evento("fallo", {{"codigo", "DISCO"}, {"detalle", "EIO\x1b[2J"}}), "FALLO DISCO: EIO\\u001b[2J"},
      {Json{{"id", 1}, {"ok", false}, {"error", "no"}}, "orden rechazada: no"},
  };
  for (const auto& c : casos) {
    v.recibir(c.linea, 0);
    ASSERT_FALSE(v.sucesos.empty());
    EXPECT_TRUE(contiene(v.sucesos.back(), c.texto)) << v.sucesos.back();
  }
  // One Vista takes the cases in order, so these values are what they leave behind: the chunk set
  // 50000, and the later "parte" event moved part 2 on to 3.
  EXPECT_EQ(v.sellado_ms, 50000u);
  EXPECT_EQ(v.parte, 3u);
  EXPECT_EQ(pantalla(v).find('\x1b'), std::string::npos);
  // Overflows the event list, which must then hold exactly kSucesos entries. A kSucesos larger
  // than the entries produced here would make the check fail.
  for (int i = 0; i < 20; ++i) v.recibir(evento("parte", {{"parte", i}}), 0);
  EXPECT_EQ(v.sucesos.size(), kSucesos);
}

TEST(Vista, LasMedidasMuevenLasBarrasYNingunaLineaPasaDelAncho) {
  Vista v;
  v.recibir(evento("medida", {{"microDbfs", -20.0}, {"sistemaDbfs", nullptr}, {"dbfs", -19.5}, {"capturadoMs", 4000},
                              {"microSilenciado", true}}),
            0);
  EXPECT_EQ(v.micro.dbfs, -20.0);
  // A null level means no reading, which is kept apart from a very low one.
  EXPECT_FALSE(v.equipo.dbfs);
  EXPECT_EQ(v.capturado_ms, 4000u);
  const auto p = pantalla(v);
  EXPECT_TRUE(contiene(p, " -20,0 dBFS")) << p;
  EXPECT_TRUE(contiene(p, "SILENCIADO")) << p;
  for (std::size_t ancho : {20u, 40u, 200u})
    for (const auto& l : v.lineas(ancho, 0)) {
      std::size_t columnas = 0;
      // Skips UTF-8 continuation bytes (10xxxxxx), so "█", three bytes long, counts once. This
      // equals columns only while the text has no double-width characters.
      for (char c : l) columnas += (c & 0xC0) != 0x80;
      EXPECT_LE(columnas, ancho) << l;
    }
}

}  // namespace
}  // namespace control::vista
