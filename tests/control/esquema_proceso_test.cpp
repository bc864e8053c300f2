// The protocol's schema against the real program: every command's reply, every event a recording
// with the simulated sources can give, the one-shot outputs, canal.json and the journal. (Every
// other process test checks each line it receives too, through apoyo::Cliente.)
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "apoyo/esquema.h"
#include "apoyo/grabacion.h"

namespace {

using namespace apoyo;

comun::Json salida_json(const std::vector<std::string>& argumentos) {
  const auto s = kesp(argumentos);
  EXPECT_EQ(s.estado, 0) << s.error;
  return comun::Json::parse(s.salida, nullptr, false);
}

TEST(Esquema, RechazaLoQueNoDice) {
  // The check can fail: a snapshot with one key too many, a reply with a wrong type, an event
  // without its body, a journal missing a key.
  Grabacion g;
  Cliente c = g.conectar();
  auto r = c.pedir("estado");
  ASSERT_TRUE(r);
  EXPECT_EQ(fuera_del_esquema(*r, "RespuestaBien"), "");
  comun::Json mal = *r;
  mal["datos"]["otra"] = 1;
  EXPECT_NE(fuera_del_esquema(mal, "LineaDelGrabador"), "");
  mal = *r;
  mal["datos"]["parte"] = "1";
  EXPECT_NE(fuera_del_esquema(mal, "Respuesta"), "");
  mal = *r;
  mal["ok"] = false;
  EXPECT_NE(fuera_del_esquema(mal, "Respuesta"), "");
  EXPECT_NE(fuera_del_esquema(comun::Json{{"evento", "parte"}}, "Evento"), "");
  EXPECT_NE(fuera_del_esquema(comun::Json{{"datos", {{"parte", 0}}}, {"evento", "parte"}}, "Evento"), "");
  comun::Json d = g.diario();
  d.erase("huerfana");
  EXPECT_NE(fuera_del_esquema(d, "Diario"), "");
  EXPECT_NE(fuera_del_esquema(comun::Json{{"pid", 1}, {"puerto", 0}}, "Canal"), "");
  c.pedir("descartar");
  g.esperar(10s);
}

TEST(Esquema, CadaOrdenYCadaEvento) {
  Grabacion g({"--audio-del-equipo"});
  Cliente c = g.conectar();
  KESP_EXPECT_ESQUEMA(comun::Json::parse(leer_archivo(g.carpeta + "/canal.json")), "Canal");
  ASSERT_TRUE(c.esperar_evento("estado"));
  ASSERT_TRUE(c.esperar_evento("medida"));

  struct Caso {
    std::string orden;
    comun::Json argumentos;
    bool ok;
  };
  const std::vector<Caso> casos = {
      {"estado", comun::Json::object(), true},
      {"pausar", comun::Json::object(), true},
      {"reanudar", comun::Json::object(), true},
      {"silenciarMicrofono", {{"silenciado", true}}, true},
      {"silenciarMicrofono", {{"silenciado", false}}, true},
      {"elegirEntrada", {{"id", "otra-entrada"}}, true},
      {"elegirEntrada", {{"id", nullptr}}, true},
      {"elegirSalida", {{"id", "predeterminada"}}, true},
      {"audioDelEquipo", {{"activo", false}}, true},
      {"audioDelEquipo", {{"activo", true}}, true},
      {"excluir", {{"pid", 1}}, true},
      {"simular", {{"tardeMs", 1}}, true},
      {"rotar", comun::Json::object(), true},
      {"Estado", comun::Json::object(), false},
      {"", comun::Json::object(), false},
  };
  for (const auto& caso : casos) {
    auto r = c.pedir(caso.orden, caso.argumentos);
    ASSERT_TRUE(r) << caso.orden;
    EXPECT_EQ((*r)["ok"], caso.ok) << caso.orden;
    KESP_EXPECT_ESQUEMA(*r, caso.ok ? "RespuestaBien" : "RespuestaMal");
  }
  // A reply to a request without an id, and to one that is not an object.
  c.enviar_linea("[1,2]");
  auto r = c.leer_hasta([](const comun::Json& v) { return !v.contains("evento"); }, 10s);
  ASSERT_TRUE(r);
  KESP_EXPECT_ESQUEMA(*r, "RespuestaMal");

  ASSERT_TRUE(c.esperar_evento("trozo", 15s));
  ASSERT_TRUE(c.esperar_evento("medida"));
  KESP_EXPECT_ESQUEMA(g.diario(), "Diario");
  r = c.pedir("parar");
  ASSERT_TRUE(r);
  KESP_EXPECT_ESQUEMA(*r, "RespuestaBien");
  ASSERT_TRUE(g.esperar(10s));
  KESP_EXPECT_ESQUEMA(g.diario(), "Diario");

  // Every event each kind was checked as it came in; here, that each kind came.
  for (const char* e : {"estado", "medida", "trozo", "parte", "sellada"})
    EXPECT_FALSE(c.vistos(e).empty()) << e;
  for (const auto& l : c.eventos) KESP_EXPECT_ESQUEMA(l.valor, "Evento");
}

TEST(Esquema, ReanudacionHuecoYSellado) {
  // A recording killed mid-chunk: resumption announces a gap to the first shell; "sellar" of a
  // folder left behind prints its report.
  Grabacion g;
  {
    Cliente c = g.conectar();
    ASSERT_TRUE(c.esperar_evento("trozo", 15s));
    std::this_thread::sleep_for(1500ms);
  }
  ::kill(g.hijo.pid, SIGKILL);
  ASSERT_TRUE(g.esperar(10s));
  KESP_EXPECT_ESQUEMA(g.diario(), "Diario");

  Grabacion otra({"--reanudar"}, g.carpeta);
  {
    Cliente c = otra.conectar();
    auto h = c.esperar_evento("hueco");
    ASSERT_TRUE(h);
    KESP_EXPECT_ESQUEMA(*h, "Hueco");
    std::this_thread::sleep_for(1500ms);
  }
  ::kill(otra.hijo.pid, SIGKILL);
  ASSERT_TRUE(otra.esperar(10s));

  const auto informe = salida_json({"sellar", "--carpeta", g.carpeta});
  KESP_EXPECT_ESQUEMA(informe, "InformeDeSellado");
  EXPECT_FALSE(informe["trozos"].empty());
  EXPECT_FALSE(informe["huecos"].empty());
  KESP_EXPECT_ESQUEMA(g.diario(), "Diario");
}

TEST(Esquema, OrdenesDeUnaVez) {
  KESP_EXPECT_ESQUEMA(salida_json({"capacidades", "--fuente", "simulada"}), "Capacidades");
  KESP_EXPECT_ESQUEMA(salida_json({"capacidades"}), "Capacidades");
  KESP_EXPECT_ESQUEMA(salida_json({"permisos"}), "Permisos");
  KESP_EXPECT_ESQUEMA(salida_json({"dispositivos"}), "Dispositivos");
}

}  // namespace
