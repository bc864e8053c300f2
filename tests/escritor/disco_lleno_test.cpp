// A real full disk: a small tmpfs mounted for the test, filled up, then grown again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fmt/format.h>

#include "escritor/escritor.h"
#include "apoyo/omitir.h"
#include "apoyo/tmpfs.h"
#include "escritor/fabricar.h"

namespace escritor {
namespace {

namespace fs = std::filesystem;

using apoyo::llenar;
using apoyo::Tmpfs;

TEST(DiscoLleno, ReservaRetencionYVaciadoEnOrden) {
  Tmpfs t(72);
  if (t.error != 0) KESP_OMITIR("no se pudo montar un tmpfs (" << std::strerror(t.error) << ")");
  const fs::path carpeta = t.punto / "grabacion";
  auto creado = Escritor::crear(carpeta, fabricar::diario_nuevo(), 312);
  ASSERT_TRUE(creado) << creado.error().mensaje;
  Escritor e = std::move(*creado);
  ASSERT_EQ(fs::file_size(carpeta / "reserva.bin"), 64u << 20);
  llenar(t.punto / "relleno1");

  // First full disk: the reserve goes, the cluster is written on the retry, nothing is lost.
  fabricar::agregar(e, 50, 100);
  EXPECT_FALSE(fs::exists(carpeta / "reserva.bin"));
  EXPECT_TRUE(e.reserva_liberada);
  EXPECT_TRUE(e.retenidos.empty());
  EXPECT_EQ(e.trozo->tramas, 50u);

  // Second full disk: a reserve put back is not given up again; clusters are held instead.
  fabricar::escribir(carpeta / "reserva.bin", webm::Bytes(4096, 0));
  llenar(t.punto / "relleno2");
  fabricar::agregar(e, 450, 100);
  EXPECT_TRUE(fs::exists(carpeta / "reserva.bin"));
  EXPECT_EQ(e.retenidos.size(), 9u);
  EXPECT_EQ(e.trozo->tramas, 50u);
  EXPECT_EQ(fabricar::contenido(fabricar::leer(e.trozo->ruta)).clusters.size(), 1u);

  auto r = e.rotar();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().codigo, ENOSPC);
  EXPECT_EQ(r.error().mensaje, "audio esperando sitio en el disco");
  EXPECT_EQ(e.diario.parte, 1u);
  EXPECT_EQ(diario::Diario::cargar(carpeta)->parte, 1u);
  EXPECT_EQ(e.retenidos.size(), 9u);

  // Up to 1800 held clusters (30 minutes), every one a whole second.
  std::vector<TrozoSellado> sellados;
  fabricar::agregar(e, (1800 - 9) * 50, 100, &sellados);
  EXPECT_TRUE(sellados.empty());
  ASSERT_EQ(e.retenidos.size(), 1800u);
  for (const Retenido& x : e.retenidos) ASSERT_EQ(x.tramas, 50u);
  const std::uint64_t en_memoria = e.tramas_sin_sellar();
  for (int i = 0; i < 3; ++i) {
    auto x = e.agregar_trama(fabricar::paquete(0), 100);
    ASSERT_FALSE(x);
    EXPECT_EQ(x.error().codigo, ENOSPC);
    EXPECT_EQ(x.error().mensaje, "disco lleno y memoria agotada");
  }
  EXPECT_EQ(e.retenidos.size(), 1800u);
  EXPECT_EQ(e.tramas_sin_sellar(), en_memoria);

  // Space returns: the queue drains in order into the same chunk, sealed with all of it.
  ASSERT_TRUE(t.crecer(200));
  auto s = e.agregar_trama(fabricar::paquete(0), 100);
  ASSERT_TRUE(s) << s.error().mensaje;
  ASSERT_TRUE(*s);
  EXPECT_EQ((*s)->indice, 0u);
  EXPECT_EQ((*s)->ms, (50u + 1800 * 50 + 1) * 20);
  EXPECT_TRUE(e.retenidos.empty());
  EXPECT_FALSE(e.trozo);
  const auto leido = fabricar::contenido(fabricar::leer(carpeta / "p1" / "0-100.webm"));
  ASSERT_TRUE(leido.entero);
  ASSERT_EQ(leido.clusters.size(), 1802u);
  for (std::size_t i = 0; i < 1801; ++i) ASSERT_EQ(leido.clusters[i], (fabricar::ClusterLeido{i * 1000, 50})) << i;
  EXPECT_EQ(leido.clusters[1801], (fabricar::ClusterLeido{1801000, 1}));
  EXPECT_EQ(e.diario.tramas, 90051u);
  ASSERT_TRUE(e.rotar());
  EXPECT_EQ(e.diario.parte, 2u);
}

}  // namespace
}  // namespace escritor
