// Starting on a folder that already holds a recording: "grabar --reanudar" takes it up where it
// stood, with the gap the interruption left; a new recording never replaces it.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "apoyo/grabacion.h"

namespace {

using namespace apoyo;
namespace fs = std::filesystem;

const Entorno kConSecreto{{{"KESPKESP_SECRETO", kSecreto}}};

std::vector<std::string> nombres(const fs::path& carpeta) {
  std::vector<std::string> v;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(carpeta, ec)) v.push_back(e.path().filename());
  std::sort(v.begin(), v.end());
  return v;
}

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

}  // namespace
