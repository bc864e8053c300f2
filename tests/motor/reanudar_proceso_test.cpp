// Starting on a folder that already holds a recording: "grabar --reanudar" takes it up where it
// stood, with the gap the interruption left; a new recording never replaces it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "apoyo/grabacion.h"
#include "comun/reloj.h"
#include "diario/diario.h"

namespace {

using namespace apoyo;
namespace fs = std::filesystem;

const Entorno kConSecreto{{{"KESPKESP_SECRETO", kSecreto}}};


// A recording left as a crashed run leaves it: some sealed audio and an open chunk.
void grabar_y_abandonar(Grabacion& g, Milis cuanto) {
  Cliente c = g.conectar();
  ASSERT_TRUE(c.esperar_evento("estado"));
  std::this_thread::sleep_for(cuanto);
  ASSERT_TRUE(c.pedir("descartar"));
  ASSERT_TRUE(g.esperar(10s));
}

TEST(Arranque, UnaReunionNuevaNoSustituyeLaGrabacionDeLaCarpeta) {
  Grabacion g;
  grabar_y_abandonar(g, 1500ms);
  const std::string diario = leer_archivo(g.carpeta + "/captura.json");
  const auto partes = nombres(fs::path(g.carpeta) / "p1");
  ASSERT_FALSE(partes.empty());

  const auto s = kesp({"grabar", "--carpeta", g.carpeta, "--reunion", "otra", "--fuente", "simulada"}, kConSecreto);
  EXPECT_EQ(s.estado, 4);
  EXPECT_EQ(leer_archivo(g.carpeta + "/captura.json"), diario);
  EXPECT_EQ(nombres(fs::path(g.carpeta) / "p1"), partes);
  EXPECT_FALSE(fs::exists(fs::path(g.carpeta) / "p2"));
  EXPECT_TRUE(contiene(g.registro(), "crear: la carpeta ya tiene una grabación")) << g.registro();
  EXPECT_TRUE(contiene(g.registro(), "--reanudar"));
}

std::vector<comun::Json> huecos(const comun::Json& diario, const std::string& motivo) {
  std::vector<comun::Json> v;
  for (const auto& h : diario["huecos"])
    if (h["motivo"] == motivo) v.push_back(h);
  return v;
}

// The orphan timeout seals a recording that nobody took up; it is not sealed for good.
comun::Json huerfana(Grabacion& g) {
  auto fin = g.esperar(60s);
  EXPECT_TRUE(fin);
  if (fin) {
    EXPECT_EQ(fin->estado, 0);
  }
  const comun::Json d = g.diario();
  EXPECT_EQ(d["estado"], "Sealed");
  EXPECT_EQ(d["huerfana"], true);
  return d;
}

class TrasHuerfana : public ::testing::TestWithParam<bool> {};

// "--reanudar" (with or without "--parte-nueva") takes up a recording sealed by the orphan timeout:
// a gap "huerfana" where it stood, then the new audio; "huerfana" cleared, recording again.
TEST_P(TrasHuerfana, ReanudarSigueTrasUnHuecoHuerfana) {
  const bool parte_nueva = GetParam();
  Grabacion g({"--huerfana-tras-s", "2"});
  const comun::Json antes = huerfana(g);
  const std::uint64_t sellado_ms = antes["tramas"].get<std::uint64_t>() * 20;
  ASSERT_GT(sellado_ms, 0u);

  std::vector<std::string> extra{"--reanudar"};
  if (parte_nueva) extra.push_back("--parte-nueva");
  Grabacion r(extra, g.carpeta);
  Cliente c = r.conectar();
  ASSERT_TRUE(c.esperar_evento("estado"));
  auto estado = c.pedir("estado");
  ASSERT_TRUE(estado);
  EXPECT_EQ((*estado)["datos"]["estado"], "Recording");
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(c.pedir("parar"));
  ASSERT_TRUE(r.esperar(10s));

  const comun::Json d = r.diario();
  EXPECT_FALSE(contiene(r.registro(), "ya estaba sellada"));
  EXPECT_EQ(d["estado"], "Sealed");
  EXPECT_EQ(d["huerfana"], false);
  const auto h = huecos(d, "huerfana");
  ASSERT_EQ(h.size(), 1u) << d.dump();
  EXPECT_EQ(h[0]["posicionMs"], sellado_ms);  // where the first run stood
  EXPECT_TRUE(huecos(d, "motor").empty());
  EXPECT_GT(d["tramas"].get<std::uint64_t>() * 20, sellado_ms + 500);  // new audio after the gap
  EXPECT_EQ(d["parte"], parte_nueva ? 2 : 1);
  if (parte_nueva) {
    EXPECT_FALSE(r.trozos(2).empty());
  }

  // Sealed by "parar" this time: for good.
  const auto otra = kesp({"grabar", "--carpeta", g.carpeta, "--reanudar", "--fuente", "simulada"}, kConSecreto);
  EXPECT_EQ(otra.estado, 0);
  EXPECT_TRUE(contiene(r.registro(), "ya estaba sellada"));
  EXPECT_EQ(r.diario(), d);
}

INSTANTIATE_TEST_SUITE_P(Reanudar, TrasHuerfana, ::testing::Bool());

// "sellar" on a recording the orphan timeout sealed, twice (a shell that only wants the report):
// the flag is kept, the journal is not written at all, and "--reanudar" still takes it up.
TEST(Reanudar, TrasHuerfanaSellarDosVecesLaDejaReanudable) {
  Grabacion g({"--huerfana-tras-s", "2"});
  const comun::Json antes = huerfana(g);
  const fs::path ruta = fs::path(g.carpeta) / "captura.json";
  const std::string bytes = leer_archivo(ruta);
  struct stat st_antes {};
  ASSERT_EQ(::stat(ruta.c_str(), &st_antes), 0);

  std::string informe;
  for (int vez = 1; vez <= 2; ++vez) {
    SCOPED_TRACE(fmt::format("sellar, vez {}", vez));
    const auto s = kesp({"sellar", "--carpeta", g.carpeta});
    ASSERT_EQ(s.estado, 0) << s.error;
    EXPECT_EQ(comun::Json::parse(s.salida)["trozos"], comun::Json::array());
    if (vez == 2) {
      EXPECT_EQ(s.salida, informe);
    }
    informe = s.salida;
    EXPECT_EQ(leer_archivo(ruta), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(ruta.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, st_antes.st_ino);  // not even replaced by the same bytes
  }
  EXPECT_EQ(g.diario()["huerfana"], true);

  Grabacion r({"--reanudar"}, g.carpeta);
  Cliente c = r.conectar();
  ASSERT_TRUE(c.esperar_evento("estado"));
  auto estado = c.pedir("estado");
  ASSERT_TRUE(estado);
  EXPECT_EQ((*estado)["datos"]["estado"], "Recording");
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(c.pedir("parar"));
  ASSERT_TRUE(r.esperar(10s));
  const comun::Json d = r.diario();
  EXPECT_FALSE(contiene(r.registro(), "ya estaba sellada"));
  EXPECT_EQ(d["huerfana"], false);
  const auto h = huecos(d, "huerfana");
  ASSERT_EQ(h.size(), 1u) << d.dump();
  EXPECT_EQ(h[0]["posicionMs"], antes["tramas"].get<std::uint64_t>() * 20);
  EXPECT_GT(d["tramas"].get<std::uint64_t>(), antes["tramas"].get<std::uint64_t>() + 25);  // new audio
}

// "reserva.bin" is kept while the recording can still go on (paused, discarded, orphaned) and given
// back when it is sealed for good ("parar", "sellar"); a resumption that finds none makes it again.
bool reserva(const std::string& carpeta) {
  std::error_code ec;
  return fs::file_size(fs::path(carpeta) / "reserva.bin", ec) == 64u << 20 && !ec;
}

TEST(Reserva, SeDevuelveAlSellarParaSiempre) {
  Grabacion g;
  {
    Cliente c = g.conectar();
    ASSERT_TRUE(c.esperar_evento("estado"));
    EXPECT_TRUE(reserva(g.carpeta));
    ASSERT_TRUE(c.pedir("pausar"));
    EXPECT_TRUE(reserva(g.carpeta));
    ASSERT_TRUE(c.pedir("descartar"));
    ASSERT_TRUE(g.esperar(10s));
    EXPECT_TRUE(reserva(g.carpeta));
  }
  fs::remove(fs::path(g.carpeta) / "reserva.bin");

  Grabacion r({"--reanudar"}, g.carpeta);
  Cliente c = r.conectar();
  ASSERT_TRUE(c.esperar_evento("estado"));
  EXPECT_TRUE(reserva(g.carpeta));  // made again
  auto parar = c.pedir("parar");
  ASSERT_TRUE(parar);
  EXPECT_EQ((*parar)["ok"], true);
  ASSERT_TRUE(r.esperar(10s));
  EXPECT_FALSE(fs::exists(fs::path(g.carpeta) / "reserva.bin"));
}

TEST(Reserva, LaHuerfanaLaGuardaYSellarLaDevuelve) {
  Grabacion g({"--huerfana-tras-s", "2"});
  huerfana(g);
  EXPECT_TRUE(reserva(g.carpeta));
  ASSERT_EQ(kesp({"sellar", "--carpeta", g.carpeta}).estado, 0);
  EXPECT_FALSE(fs::exists(fs::path(g.carpeta) / "reserva.bin"));
}

// --- "grabar --reanudar" at start-up ------------------------------------------------------------

// A run killed outright, after `cuanto` of recording (and whatever `antes` asked of it).
void matar(Grabacion& g, Milis cuanto, const std::function<void(Cliente&)>& antes = {}) {
  Cliente c = g.conectar();
  ASSERT_TRUE(c.esperar_evento("estado"));
  std::this_thread::sleep_for(cuanto);
  if (antes) antes(c);
  ASSERT_EQ(::kill(g.hijo.pid, SIGKILL), 0);
  ASSERT_TRUE(g.esperar(10s));
}

// "sellar" on a recording that was still going (its run crashed) seals it for good.
TEST(Reanudar, TrasSellarUnaCaidaYaEstabaSellada) {
  Grabacion g;
  matar(g, 1500ms);
  ASSERT_EQ(kesp({"sellar", "--carpeta", g.carpeta}).estado, 0);
  const comun::Json d = g.diario();
  EXPECT_EQ(d["estado"], "Sealed");
  EXPECT_EQ(d["huerfana"], false);
  const auto otra = kesp({"grabar", "--carpeta", g.carpeta, "--reanudar", "--fuente", "simulada"}, kConSecreto);
  EXPECT_EQ(otra.estado, 0);
  EXPECT_TRUE(contiene(g.registro(), "ya estaba sellada"));
  EXPECT_EQ(g.diario(), d);
}

void cambiar_diario(const std::string& carpeta, const std::function<void(diario::Diario&)>& cambio) {
  auto d = diario::Diario::cargar(carpeta);
  ASSERT_TRUE(d) << d.error().mensaje;
  cambio(*d);
  ASSERT_TRUE(d->guardar(carpeta));
}

// The snapshot of a resumed run, once it is up; the run is then stopped. `eventos`: what the
// first connection heard before the snapshot.
comun::Json resumir(Grabacion& r, std::vector<apoyo::Linea>* eventos = nullptr) {
  Cliente c = r.conectar();
  EXPECT_TRUE(c.esperar_evento("estado"));
  auto e = c.pedir("estado");
  if (eventos) *eventos = c.eventos;
  EXPECT_TRUE(e);
  auto parar = c.pedir("parar");
  EXPECT_TRUE(parar && (*parar)["ok"] == true);
  EXPECT_TRUE(r.esperar(10s));
  return e ? (*e)["datos"] : comun::Json();
}

// The chunk that was being written is taken up again; the gap "motor" is the time since that
// file last changed.
TEST(Reanudar, ElTrozoAbiertoSigueTrasUnHuecoMotorDesdeSuUltimoCambio) {
  Grabacion g;
  matar(g, 2500ms);
  const auto partes = g.trozos(1, false);
  ASSERT_EQ(partes.size(), 1u);
  // Last changed 4 s ago, while the journal's last signal is older still.
  const timespec hace[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(comun::ahora_ms() / 1000 - 4), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, partes[0].c_str(), hace, 0), 0);
  cambiar_diario(g.carpeta, [](diario::Diario& d) { d.ultima_senal_ms -= 60'000; });

  Grabacion r({"--reanudar"}, g.carpeta);
  const comun::Json e = resumir(r);
  const auto h = huecos(r.diario(), "motor");
  ASSERT_EQ(h.size(), 1u) << r.diario().dump();
  EXPECT_GE(h[0]["duracionMs"].get<std::uint64_t>(), 4000u);
  EXPECT_LT(h[0]["duracionMs"].get<std::uint64_t>(), 30'000u);  // not the journal's 60 s
  EXPECT_EQ(e["estado"], "Recording");
  // The same chunk went on and was sealed with everything: no ".part" is left.
  EXPECT_TRUE(r.trozos(1, false).empty());
  ASSERT_EQ(r.trozos(1).size(), 1u);
  EXPECT_EQ(r.trozos(1).front() + ".part", partes[0]);
}

// Nothing reopened: the gap "motor" falls back to the time since the journal's last signal; a
// paused recording resumes paused; a last signal in the future gives no gap.
TEST(Reanudar, SinTrozoAbiertoElHuecoMotorVaDesdeLaUltimaSenal) {
  Grabacion g;
  matar(g, 1500ms, [](Cliente& c) { ASSERT_TRUE(c.pedir("pausar")); });
  ASSERT_TRUE(g.trozos(1, false).empty());
  cambiar_diario(g.carpeta, [](diario::Diario& d) { d.ultima_senal_ms = comun::ahora_ms() - 4000; });

  Grabacion r({"--reanudar"}, g.carpeta);
  Cliente c = r.conectar();
  ASSERT_TRUE(c.esperar_evento("estado"));
  auto e = c.pedir("estado");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["datos"]["estado"], "Paused");
  ASSERT_TRUE(c.pedir("descartar"));
  ASSERT_TRUE(r.esperar(10s));
  const auto h = huecos(r.diario(), "motor");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_GE(h[0]["duracionMs"].get<std::uint64_t>(), 4000u);
  EXPECT_LT(h[0]["duracionMs"].get<std::uint64_t>(), 30'000u);

  cambiar_diario(g.carpeta, [](diario::Diario& d) { d.ultima_senal_ms = comun::ahora_ms() + 3'600'000; });
  Grabacion otra({"--reanudar"}, g.carpeta);
  resumir(otra);
  EXPECT_EQ(huecos(otra.diario(), "motor").size(), 1u);  // no new one
}

// "--parte-nueva": a gap "huerfana" even when no time was lost (length 0), "huerfana" cleared,
// Recording again, and the new audio in the next part.
TEST(Reanudar, ParteNuevaConHuecoHuerfanaDeCero) {
  Grabacion g;
  matar(g, 1500ms, [](Cliente& c) { ASSERT_TRUE(c.pedir("pausar")); });
  cambiar_diario(g.carpeta, [](diario::Diario& d) {
    d.ultima_senal_ms = comun::ahora_ms() + 3'600'000;
    d.huerfana = true;
  });
  Grabacion r({"--reanudar", "--parte-nueva"}, g.carpeta);
  const comun::Json e = resumir(r);
  EXPECT_EQ(e["estado"], "Recording");
  EXPECT_EQ(e["parte"], 2);
  const comun::Json d = r.diario();
  const auto h = huecos(d, "huerfana");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["duracionMs"], 0);
  EXPECT_TRUE(huecos(d, "motor").empty());
  EXPECT_EQ(d["huerfana"], false);
  EXPECT_FALSE(r.trozos(2).empty());
}

// Resumption finishes a seal that the crash interrupted (the journal counts the chunk, its file
// still ends in ".part"), and the rotation at resume seals the reopened chunk before the new part.
TEST(Reanudar, SellosInterrumpidosYRotacionAlReanudar) {
  Grabacion g;
  matar(g, 1500ms, [](Cliente& c) {
    ASSERT_TRUE(c.pedir("rotar"));
    std::this_thread::sleep_for(1500ms);
  });
  const auto p1 = g.trozos(1);
  ASSERT_EQ(p1.size(), 1u);
  fs::rename(p1[0], p1[0] + ".part");  // as if the crash came between the journal and the rename
  ASSERT_EQ(g.trozos(2, false).size(), 1u);

  Grabacion r({"--reanudar", "--parte-nueva"}, g.carpeta);
  std::vector<apoyo::Linea> eventos;
  const comun::Json e = resumir(r, &eventos);
  EXPECT_EQ(e["parte"], 3);
  EXPECT_EQ(r.trozos(1), p1);  // sealed again under its name
  EXPECT_TRUE(r.trozos(1, false).empty());
  EXPECT_EQ(r.trozos(2).size(), 1u);  // the reopened chunk, sealed by the rotation
  EXPECT_TRUE(r.trozos(2, false).empty());
  EXPECT_FALSE(r.trozos(3).empty());
  EXPECT_EQ(huecos(r.diario(), "huerfana").size(), 1u);

  // The shell that connects first hears of both seals, in order, then of the gap.
  std::vector<std::string> oido;
  std::uint64_t sellado_ms = 0;
  for (const auto& l : eventos) {
    const auto& v = l.valor;
    if (v["evento"] == "trozo") {
      const auto& d = v["datos"];
      oido.push_back(fmt::format("trozo p{}/{}-{}.webm", d["parte"].get<int>(), d["indice"].get<int>(),
                                 d["capturadoEnMs"].get<std::uint64_t>()));
      EXPECT_GT(d["selladoMs"].get<std::uint64_t>(), sellado_ms);
      sellado_ms = d["selladoMs"].get<std::uint64_t>();
    } else if (v["evento"] == "hueco") {
      oido.push_back(fmt::format("hueco {}", v["datos"]["motivo"].get<std::string>()));
    }
  }
  ASSERT_GE(oido.size(), 3u);
  const auto nombre = [](const std::string& ruta) {
    const fs::path p(ruta);
    return p.parent_path().filename().string() + "/" + p.filename().string();
  };
  EXPECT_EQ(oido[0], "trozo " + nombre(p1[0]));
  EXPECT_EQ(oido[1], "trozo " + nombre(r.trozos(2)[0]));
  EXPECT_EQ(oido[2], "hueco huerfana");
}

// A recording stopped with "parar" is sealed for good: resuming it changes nothing.
TEST(Reanudar, SelladaConPararYaEstabaSellada) {
  Grabacion g;
  {
    Cliente c = g.conectar();
    ASSERT_TRUE(c.esperar_evento("estado"));
    ASSERT_TRUE(c.pedir("parar"));
    ASSERT_TRUE(g.esperar(10s));
  }
  const std::string diario = leer_archivo(g.carpeta + "/captura.json");
  const auto s = kesp({"grabar", "--carpeta", g.carpeta, "--reanudar", "--parte-nueva", "--fuente", "simulada"},
                      kConSecreto);
  EXPECT_EQ(s.estado, 0);
  EXPECT_TRUE(contiene(g.registro(), "ya estaba sellada"));
  EXPECT_EQ(leer_archivo(g.carpeta + "/captura.json"), diario);
  EXPECT_FALSE(fs::exists(fs::path(g.carpeta) / "p2"));
}

}  // namespace
