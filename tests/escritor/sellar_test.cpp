// Sealing when the disk refuses one of its two durable steps: the journal save, or the rename of
// the chunk file that follows it.
#include <gtest/gtest.h>

#include "apoyo/fallos.h"
#include "escritor/escritor.h"
#include "escritor/fabricar.h"

namespace escritor {
namespace {

namespace fs = std::filesystem;

bool termina_en(const std::string& s, std::string_view fin) { return s.ends_with(fin); }

// The journal's rename fails with `codigo` while `activo` is set.
void fallar_diario(int codigo, const bool& activo) {
  apoyo::fallos::al_renombrar([codigo, &activo](const std::string& origen, const std::string&) {
    return activo && termina_en(origen, "captura.json.tmp") ? codigo : 0;
  });
}

// The chunk's rename fails with `codigo` while `activo` is set.
void fallar_trozo(int codigo, const bool& activo) {
  apoyo::fallos::al_renombrar([codigo, &activo](const std::string& origen, const std::string&) {
    return activo && termina_en(origen, ".webm.part") ? codigo : 0;
  });
}

class SellarConDiarioFallido : public ::testing::TestWithParam<int> {};

// A failed journal save puts the chunk back whole: same file, frames, bytes and descriptor, the
// journal as before; sealing later counts every frame. A full disk is waited out; any other
// error is returned.
TEST_P(SellarConDiarioFallido, ElTrozoVuelveEnteroYSeSellaDespues) {
  apoyo::fallos::Quitar quitar;
  apoyo::CarpetaTemporal c;
  const fs::path carpeta = c.ruta;
  Escritor e = fabricar::escritor_nuevo(carpeta);
  fabricar::agregar(e, 120, 77);
  const diario::Diario antes = e.diario;
  bool activo = true;
  fallar_diario(GetParam(), activo);

  auto r = e.sellar();
  if (GetParam() == ENOSPC) {
    ASSERT_TRUE(r) << r.error().mensaje;
    EXPECT_FALSE(*r);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().codigo, GetParam());
  }
  EXPECT_EQ(e.diario, antes);
  EXPECT_EQ(diario::Diario::cargar(carpeta)->indice, 0u);
  ASSERT_TRUE(e.trozo);
  EXPECT_EQ(e.trozo->tramas, 120u);
  EXPECT_EQ(e.trozo->bytes, fs::file_size(carpeta / "p1" / "0-77.webm.part"));
  EXPECT_TRUE(e.trozo->archivo);
  EXPECT_TRUE(e.retenidos.empty());

  // Sealing again once the disk works: nothing was lost, the chunk grows on where it stood.
  activo = false;
  fabricar::agregar(e, 30, 78);
  auto s = e.sellar();
  ASSERT_TRUE(s) << s.error().mensaje;
  ASSERT_TRUE(*s);
  EXPECT_EQ((*s)->ms, 150u * 20);
  EXPECT_EQ((*s)->capturado_en_ms, 77u);
  EXPECT_EQ(diario::Diario::cargar(carpeta)->tramas, 150u);
  const auto leido = fabricar::contenido(fabricar::leer(carpeta / "p1" / "0-77.webm"));
  EXPECT_TRUE(leido.entero);
  EXPECT_EQ(leido.clusters,
            (std::vector<fabricar::ClusterLeido>{{0, 50}, {1000, 50}, {2000, 20}, {2400, 30}}));
}

INSTANTIATE_TEST_SUITE_P(Sellar, SellarConDiarioFallido, ::testing::Values(ENOSPC, EIO));

// The journal was saved, so the chunk is sealed: a full disk at the rename reports it as sealed
// (the frame that completed it was stored), and the rename is retried at the next seal.
TEST(Sellar, DiscoLlenoAlRenombrarTrasGuardarElDiarioEsUnTrozoSellado) {
  apoyo::fallos::Quitar quitar;
  apoyo::CarpetaTemporal c;
  const fs::path carpeta = c.ruta;
  Escritor e = fabricar::escritor_nuevo(carpeta);
  bool activo = true;
  fallar_trozo(ENOSPC, activo);

  fabricar::agregar(e, 499, 5);
  auto r = e.agregar_trama(fabricar::paquete(499), 5);  // the 500th frame seals
  ASSERT_TRUE(r) << r.error().mensaje;
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, (TrozoSellado{1, 0, 5, 10000, fs::file_size(carpeta / "p1" / "0-5.webm.part")}));
  EXPECT_EQ(diario::Diario::cargar(carpeta)->tramas, 500u);
  EXPECT_FALSE(e.trozo);
  EXPECT_EQ(fabricar::nombres(carpeta / "p1"), std::vector<std::string>{"0-5.webm.part"});

  activo = false;
  fabricar::agregar(e, 500, 6);  // the next seal finishes the first one's rename
  EXPECT_EQ(fabricar::nombres(carpeta / "p1"), (std::vector<std::string>{"0-5.webm", "1-6.webm"}));
  EXPECT_TRUE(e.renombres_pendientes.empty());
}

// Any other rename failure is returned after the save: the journal counts the chunk, its file
// keeps ".part", and resumption finishes the seal without listing it twice in the journal.
TEST(Sellar, OtroFalloAlRenombrarSeDevuelveYReanudarTerminaElSello) {
  apoyo::fallos::Quitar quitar;
  apoyo::CarpetaTemporal c;
  const fs::path carpeta = c.ruta;
  {
    Escritor e = fabricar::escritor_nuevo(carpeta);
    fabricar::agregar(e, 200, 5);
    bool activo = true;
    fallar_trozo(EIO, activo);
    auto r = e.sellar();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().codigo, EIO);
    EXPECT_FALSE(e.trozo);
    EXPECT_EQ(diario::Diario::cargar(carpeta)->tramas, 200u);
    apoyo::fallos::quitar();
  }
  auto reanudado = Escritor::reanudar(carpeta, 312, 1000);
  ASSERT_TRUE(reanudado) << reanudado.error().mensaje;
  ASSERT_EQ(reanudado->sellados.size(), 1u);
  EXPECT_EQ(reanudado->sellados[0].ms, 200u * 20);
  EXPECT_EQ(reanudado->escritor.diario.tramas, 200u);
  EXPECT_EQ(fabricar::nombres(carpeta / "p1"), std::vector<std::string>{"0-5.webm"});
}

// A rotation whose part change cannot be saved keeps the journal in its part, in memory as on
// disk; the chunk it sealed stays sealed.
TEST(Rotar, SinGuardarElCambioDeParteSeQuedaEnLaParte) {
  apoyo::fallos::Quitar quitar;
  apoyo::CarpetaTemporal c;
  const fs::path carpeta = c.ruta;
  Escritor e = fabricar::escritor_nuevo(carpeta);
  fabricar::agregar(e, 80, 5);
  int guardados = 0;
  apoyo::fallos::al_renombrar([&guardados](const std::string& origen, const std::string&) {
    return termina_en(origen, "captura.json.tmp") && ++guardados == 2 ? ENOSPC : 0;
  });
  auto r = e.rotar();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().codigo, ENOSPC);
  EXPECT_EQ(e.diario.parte, 1u);
  EXPECT_EQ(e.diario.indice, 1u);
  EXPECT_EQ(e.diario.tramas_de_la_parte, 80u);
  EXPECT_EQ(*diario::Diario::cargar(carpeta), e.diario);
  EXPECT_EQ(fabricar::nombres(carpeta / "p1"), std::vector<std::string>{"0-5.webm"});
  fabricar::agregar(e, 50, 6);
  EXPECT_EQ(fabricar::nombres(carpeta / "p1"), (std::vector<std::string>{"0-5.webm", "1-6.webm.part"}));
}

}  // namespace
}  // namespace escritor
