// Power cuts under a real recording: every cut state seals (status 0) and resumes, every chunk
// the journal counts is whole and decodes, every second of the test code is there up to the
// last durable frame, and no more is lost than the design allows: the cluster under
// construction or being written (at most 50 frames, 1000 ms) plus the clusters held in memory
// while the disk refuses space.
//
// In CI: one recording, its start-up, its first seal and its new parts cut around every
// operation (a whole and a torn cut each), and 40 seeded random cuts. KESP_APAGON_COMPLETO=1
// runs the full campaign: three seeds, every journal save (a whole and a torn cut per point),
// 100 random cuts each. KESP_APAGON_DETALLE=1 prints every checked state;
// KESP_APAGON_CONSERVAR=folder keeps the failing ones there.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <map>

#include "apagon/campana.h"
#include "apagon/montaje.h"
#include "apoyo/grabacion.h"
#include "diario/diario.h"

namespace {

using namespace apagon;
namespace fs = std::filesystem;

bool completa() {
  const char* v = std::getenv("KESP_APAGON_COMPLETO");
  return v && std::string(v) == "1";
}

struct Suma {
  int puntos = 0, distintos = 0, con_diario = 0, fallidos = 0;
  std::map<Ventana, int> por_ventana;
  const Resultado* peor = nullptr;  // the greatest loss measured
  std::int64_t holgura_minima = INT64_MAX;  // bound minus the loss, at its tightest
};

void sumar(const Informe& inf, Suma& s) {
  s.puntos += inf.puntos;
  s.distintos += inf.distintos;
  const char* detalle = std::getenv("KESP_APAGON_DETALLE");  // =1: one line per checked state
  for (const auto& r : inf.resultados) {
    if (detalle && std::string(detalle) == "1")
      std::printf("%s: %s, recuperados %llu ms, perdidos %lld..%lld ms, cota %lld ms\n", r.nombre.c_str(),
                  r.fallos.empty() ? "bien" : "FALLA", static_cast<unsigned long long>(r.recuperado_ms),
                  static_cast<long long>(r.perdida_min_ms), static_cast<long long>(r.perdida_max_ms),
                  static_cast<long long>(r.cota_ms));
    if (r.con_diario) ++s.con_diario;
    if (!r.fallos.empty()) {
      ++s.fallidos;
      std::string todo;
      for (const auto& f : r.fallos) todo += "\n    " + f;
      ADD_FAILURE() << r.nombre << todo;
    }
    if (!r.con_diario) continue;
    if (!s.peor || r.perdida_max_ms > s.peor->perdida_max_ms) s.peor = &r;
    s.holgura_minima = std::min(s.holgura_minima, r.cota_ms - r.perdida_min_ms);
  }
}

void imprimir(const Suma& s) {
  std::printf("%d puntos de corte, %d estados distintos comprobados; pérdida medida en %d cortes con diario; %d con algún "
              "fallo\n",
              s.puntos, s.distintos, s.con_diario, s.fallidos);
  if (s.peor)
    std::printf("peor pérdida: %lld..%lld ms con cota %lld ms (%s); holgura mínima %lld ms\n",
                static_cast<long long>(s.peor->perdida_min_ms), static_cast<long long>(s.peor->perdida_max_ms),
                static_cast<long long>(s.peor->cota_ms), s.peor->nombre.c_str(),
                static_cast<long long>(s.holgura_minima));
}

TEST(Apagon, CadaCorteSellaYReanudaSinPerderLoPrometido) {
  std::vector<Plan> planes;
  if (completa()) {
    for (std::uint64_t semilla : {1, 2, 3}) planes.push_back(Plan{semilla, 100, 1, true});
  } else {
    planes.push_back(Plan{7, 40, 1, false});
  }
  Suma suma;
  std::vector<Informe> informes;
  for (const Plan& plan : planes) {
    SCOPED_TRACE("semilla " + std::to_string(plan.semilla));
    Montaje m;
    APAGON_MONTADO(m);
    informes.push_back(campana(*m.sistema, m.punto, m.destino(""), plan));
    const Informe& inf = informes.back();
    EXPECT_EQ(inf.error, "");
    std::map<Ventana, int> por_ventana = inf.puntos_por_ventana;
    std::map<Ventana, int> ventanas = inf.ventanas;
    std::printf("semilla %llu: %d puntos, %d distintos; puntos por ventana: arranque %d, sello %d, parte %d, guardado %d, "
                "azar %d; ventanas: sello %d, parte %d, guardado %d\n",
                static_cast<unsigned long long>(plan.semilla), inf.puntos, inf.distintos, por_ventana[Ventana::arranque],
                por_ventana[Ventana::sello], por_ventana[Ventana::parte], por_ventana[Ventana::guardado],
                por_ventana[Ventana::azar], ventanas[Ventana::sello], ventanas[Ventana::parte],
                ventanas[Ventana::guardado]);
    std::printf("cortes: %zu en %.0f ms, el más largo %.1f ms\n", static_cast<std::size_t>(inf.puntos), inf.cortes_ms,
                inf.corte_maximo_ms);
    // The campaign reached what it is for: start-up, a seal, a new part and random moments.
    EXPECT_GT(por_ventana[Ventana::arranque], 0);
    EXPECT_GT(por_ventana[Ventana::sello], 5);
    EXPECT_GT(por_ventana[Ventana::parte], 0);
    EXPECT_GE(por_ventana[Ventana::azar], plan.aleatorios / 2);
    sumar(inf, suma);
  }
  imprimir(suma);
}

// The cut that found the unsynced part folder: right after the first cluster of a new part was
// synced, before any journal save could sync the recording folder by chance.
TEST(Apagon, ElPrimerClusterSincronizadoDeUnaParteSobreviveAlCorte) {
  Montaje m;
  APAGON_MONTADO(m);
  std::vector<fs::path> cortes;  // written on the filesystem's thread; read once `hechos` says so
  std::atomic<std::size_t> hechos{0};
  m.sistema->observar([&](const Operacion& op, Momento momento) {
    if (momento != Momento::despues || op.tipo != Tipo::sincronia || !op.ruta.ends_with(".webm.part")) return;
    const bool primero_de_parte = op.ruta.find("/0-") != std::string::npos;
    if (!primero_de_parte || cortes.size() >= 2) return;
    if (!cortes.empty() && op.ruta.find("/p2/") == std::string::npos) return;
    cortes.push_back(m.destino(std::to_string(cortes.size())));
    m.sistema->cortar(cortes.back());
    hechos = cortes.size();
  });
  apoyo::Grabacion g({}, (m.punto / "grabacion").string());
  auto c = g.conectar();
  const auto hasta = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (hechos == 0 && std::chrono::steady_clock::now() < hasta) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(c.pedir("rotar"));
  while (hechos < 2 && std::chrono::steady_clock::now() < hasta) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(c.pedir("parar"));
  g.esperar(std::chrono::seconds(20));
  m.sistema->observar(nullptr);
  ASSERT_EQ(cortes.size(), 2u);
  for (std::size_t i = 0; i < cortes.size(); ++i) {
    SCOPED_TRACE("corte " + std::to_string(i));
    const fs::path carpeta = cortes[i] / "grabacion";
    const auto s = apoyo::kesp({"sellar", "--carpeta", carpeta.string()});
    ASSERT_EQ(s.estado, 0) << s.error << apoyo::leer_archivo((carpeta / "motor.log").string());
    auto d = diario::Diario::cargar(carpeta);
    ASSERT_TRUE(d);
    // The synced cluster is there: 50 frames in the part the cut happened in.
    EXPECT_EQ(d->parte, i + 1);
    EXPECT_GE(d->tramas_de_la_parte, 50u);
  }
}

}  // namespace
