/*
 * Drives the recording writer against real temporary folders and checks its in-memory state
 * against the files it leaves, reread from disk. Frames of 20 ms gather in memory. Each 50 become
 * one cluster appended to the open chunk, a ".part" file named by its index and first packet time.
 * At 500 frames, or on an explicit seal, the chunk loses that suffix and the journal
 * "captura.json" moves on. Rotating seals what is open and starts the next part folder. The later
 * tests make writes fail and check that neither the file nor the queued audio is damaged.
 */
#include "escritor/escritor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include "apoyo/fallos.h"
#include "escritor/fabricar.h"

namespace escritor {
namespace {

namespace fs = std::filesystem;
using fabricar::ClusterLeido;

TEST(Crear, CarpetaDiarioYReserva) {
  apoyo::CarpetaTemporal c;
  // Neither "a" nor "grabacion" exists yet, so creation has to make the whole path.
  const fs::path carpeta = fs::path(c.ruta) / "a" / "grabacion";
  auto e = Escritor::crear(carpeta, fabricar::diario_nuevo(77), 312);
  ASSERT_TRUE(e) << e.error().mensaje;
  EXPECT_EQ(fs::file_size(carpeta / "reserva.bin"), 64u * 1048576);
  auto d = diario::Diario::cargar(carpeta);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, fabricar::diario_nuevo(77));
  EXPECT_FALSE(e->reserva_liberada);
  EXPECT_FALSE(e->trozo);
}

// Every folder made is a new name in its parent, which is synced so the name survives a power cut:
// the recording folder and its missing ancestors at creation, each part folder at its first file.
TEST(Crear, CadaCarpetaNuevaSeSincronizaEnSuPadre) {
  apoyo::fallos::Quitar quitar;
  apoyo::CarpetaTemporal c;
  // Synced paths are compared as text, so a temporary folder reached through a symlink has to be
  // resolved first or nothing would match.
  const fs::path raiz = fs::canonical(c.ruta);
  const fs::path carpeta = raiz / "a" / "grabacion";
  apoyo::fallos::anotar_sincronizados();
  auto e = Escritor::crear(carpeta, fabricar::diario_nuevo(), 312);
  ASSERT_TRUE(e) << e.error().mensaje;
  auto vistos = apoyo::fallos::sincronizados();
  // Captures the list by reference: each later reassignment of it is what the next checks look at.
  auto sincronizado = [&](const fs::path& p) { return std::ranges::count(vistos, p.string()) > 0; };
  EXPECT_TRUE(sincronizado(raiz));        // holds "a"
  EXPECT_TRUE(sincronizado(raiz / "a"));  // holds "grabacion"

  fabricar::agregar(*e, 50, 9);  // the first cluster creates "p1" and its first file
  vistos = apoyo::fallos::sincronizados();
  EXPECT_TRUE(sincronizado(carpeta));          // holds "p1"
  EXPECT_TRUE(sincronizado(carpeta / "p1"));   // holds the chunk file
  ASSERT_TRUE(e->rotar());
  fabricar::agregar(*e, 50, 10);
  vistos = apoyo::fallos::sincronizados();
  EXPECT_TRUE(sincronizado(carpeta));  // holds "p2"
  EXPECT_TRUE(fs::exists(carpeta / "p2" / "0-10.webm.part"));
}

TEST(Crear, UnaCarpetaConDiarioSeRechazaSinTocarla) {
  apoyo::CarpetaTemporal c;
  Escritor e = fabricar::escritor_nuevo(c.ruta, fabricar::diario_nuevo(1));
  // Two clusters (100 frames) reach the disk and 20 frames stay in memory, so the folder holds a
  // recording in progress when the second creation is tried.
  fabricar::agregar(e, 120, 5);
  const std::string antes = apoyo::leer_archivo(fs::path(c.ruta) / "captura.json");
  auto otro = Escritor::crear(c.ruta, fabricar::diario_nuevo(2), 312);
  ASSERT_FALSE(otro);
  EXPECT_EQ(otro.error().codigo, EEXIST);
  EXPECT_NE(otro.error().mensaje.find("--reanudar"), std::string::npos) << otro.error().mensaje;
  EXPECT_EQ(apoyo::leer_archivo(fs::path(c.ruta) / "captura.json"), antes);
  EXPECT_EQ(fabricar::nombres(fs::path(c.ruta) / "p1"), std::vector<std::string>{"0-5.webm.part"});
}

TEST(Crear, SinReservaSiNoSePuedeCrear) {
  apoyo::CarpetaTemporal c;
  // A non-empty directory under the reserve's name can be neither opened for writing as a file nor
  // removed by a plain unlink. Creation must still succeed, because the reserve is optional.
  fs::create_directories(fs::path(c.ruta) / "reserva.bin" / "x");  // something already there
  ASSERT_TRUE(Escritor::crear(c.ruta, fabricar::diario_nuevo(), 312));
  EXPECT_TRUE(fs::is_directory(fs::path(c.ruta) / "reserva.bin"));
}

TEST(Agregar, NingunArchivoAntesDeLaTrama50) {
  apoyo::CarpetaTemporal c;
  Escritor e = fabricar::escritor_nuevo(c.ruta);
  fabricar::agregar(e, 49, 123456);
  EXPECT_EQ(fabricar::nombres(fs::path(c.ruta) / "p1"), std::vector<std::string>{});
  // Frames still in memory count as unsealed, although no file exists for them yet.
  EXPECT_EQ(e.tramas_sin_sellar(), 49u);
  fabricar::agregar(e, 1, 999);  // the chunk's name keeps the time of its first packet
  const fs::path ruta = fs::path(c.ruta) / "p1" / "0-123456.webm.part";
  ASSERT_EQ(fabricar::nombres(fs::path(c.ruta) / "p1"), std::vector<std::string>{"0-123456.webm.part"});
  const auto leido = fabricar::contenido(fabricar::leer(ruta));
  EXPECT_TRUE(leido.entero);
  EXPECT_TRUE(leido.cabecera);
  EXPECT_NE(leido.track_uid, 0u);
  EXPECT_EQ(leido.clusters, (std::vector<ClusterLeido>{{0, 50}}));
  EXPECT_EQ(e.trozo->tramas, 50u);
  // The writer's own byte count must match the file, since it is the length a failed write is cut
  // back to.
  EXPECT_EQ(e.trozo->bytes, fs::file_size(ruta));
}

TEST(Agregar, LaTrama500Sella) {
  apoyo::CarpetaTemporal c;
  const fs::path p1 = fs::path(c.ruta) / "p1";
  Escritor e = fabricar::escritor_nuevo(c.ruta);
  std::vector<TrozoSellado> sellados;
  // 499 frames are nine written clusters plus 49 frames waiting; the next one completes the tenth
  // cluster and seals the chunk in the same call.
  fabricar::agregar(e, 499, 7000, &sellados);
  EXPECT_TRUE(sellados.empty());
  fabricar::agregar(e, 1, 7000, &sellados);
  ASSERT_EQ(sellados.size(), 1u);
  // Part 1, chunk 0, first packet at 7000, 500 frames * 20 ms = 10000 ms, and the final file size.
  EXPECT_EQ(sellados[0], (TrozoSellado{1, 0, 7000, 10000, fs::file_size(p1 / "0-7000.webm")}));
  EXPECT_EQ(fabricar::nombres(p1), std::vector<std::string>{"0-7000.webm"});
  auto d = diario::Diario::cargar(c.ruta);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->indice, 1u);
  EXPECT_EQ(d->tramas_de_la_parte, 500u);
  EXPECT_EQ(d->tramas, 500u);
  EXPECT_GT(d->ultima_senal_ms, 1000u);
  EXPECT_EQ(d, e.diario);
  EXPECT_FALSE(e.trozo);

  fabricar::agregar(e, 50, 8000);
  const auto siguiente = fabricar::contenido(fabricar::leer(p1 / "1-8000.webm.part"));
  EXPECT_TRUE(siguiente.entero);
  // Only chunk 0 of a part carries the header. Later chunks continue its timeline, so this one
  // starts at 10000 ms and not at 0.
  EXPECT_FALSE(siguiente.cabecera);
  EXPECT_EQ(siguiente.clusters, (std::vector<ClusterLeido>{{10000, 50}}));
}

TEST(Sellar, SinTrozoOTrozoVacioNoHaceNada) {
  apoyo::CarpetaTemporal c;
  Escritor e = fabricar::escritor_nuevo(c.ruta);
  const std::string antes = apoyo::leer_archivo(fs::path(c.ruta) / "captura.json");
  auto r = e.sellar();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // An open chunk with no frames, set by hand. Sealing drops it and reports success with no chunk,
  // without creating the folder or rewriting the journal.
  e.trozo = TrozoAbierto{fs::path(c.ruta) / "p1" / "0-5.webm.part", 5, 0, {}, 0};
  r = e.sellar();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(e.trozo);
  EXPECT_FALSE(fs::exists(fs::path(c.ruta) / "p1"));
  EXPECT_EQ(apoyo::leer_archivo(fs::path(c.ruta) / "captura.json"), antes);
}

TEST(Sellar, ClusterCortoDeSieteTramas) {
  apoyo::CarpetaTemporal c;
  Escritor e = fabricar::escritor_nuevo(c.ruta);
  fabricar::agregar(e, 57, 10);
  // The 7 frames beyond the first cluster are only in memory here; sealing must write them as a
  // short cluster before closing the file.
  auto r = e.sellar();
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->ms, 57u * 20);
  const auto leido = fabricar::contenido(fabricar::leer(fs::path(c.ruta) / "p1" / "0-10.webm"));
  EXPECT_TRUE(leido.entero);
  EXPECT_EQ(leido.clusters, (std::vector<ClusterLeido>{{0, 50}, {1000, 7}}));
  EXPECT_EQ(e.diario.tramas, 57u);

  // The next chunk goes on where the short cluster ended.
  fabricar::agregar(e, 50, 20);
  // 57 frames * 20 ms = 1140 ms, so the short cluster leaves neither a gap nor an overlap.
  EXPECT_EQ(fabricar::contenido(fabricar::leer(fs::path(c.ruta) / "p1" / "1-20.webm.part")).clusters,
            (std::vector<ClusterLeido>{{1140, 50}}));
}

TEST(Rotar, TrasTresTrozosEmpiezaP2ConCabeceraNueva) {
  apoyo::CarpetaTemporal c;
  Escritor e = fabricar::escritor_nuevo(c.ruta);
  std::vector<TrozoSellado> sellados;
  fabricar::agregar(e, 1500, 50, &sellados);
  ASSERT_EQ(sellados.size(), 3u);
  auto r = e.rotar();
  ASSERT_TRUE(r);
  // 1500 frames are exactly three sealed chunks, so nothing is open and the rotation has no chunk
  // to report.
  EXPECT_FALSE(*r);
  auto d = diario::Diario::cargar(c.ruta);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->parte, 2u);
  EXPECT_EQ(d->indice, 0u);
  EXPECT_EQ(d->tramas_de_la_parte, 0u);
  // The index and the part's frame count restart with the part; the total covers the whole
  // recording.
  EXPECT_EQ(d->tramas, 1500u);

  fabricar::agregar(e, 50, 60);
  const auto p1 = fabricar::contenido(fabricar::leer(fs::path(c.ruta) / "p1" / "0-50.webm"));
  const auto p2 = fabricar::contenido(fabricar::leer(fs::path(c.ruta) / "p2" / "0-60.webm.part"));
  EXPECT_TRUE(p2.cabecera);
  EXPECT_EQ(p2.clusters, (std::vector<ClusterLeido>{{0, 50}}));
  EXPECT_NE(p2.track_uid, p1.track_uid);

  // Rotating with an open chunk seals it and reports it.
  r = e.rotar();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, (TrozoSellado{2, 0, 60, 1000, fs::file_size(fs::path(c.ruta) / "p2" / "0-60.webm")}));
  EXPECT_EQ(e.diario.parte, 3u);
}

TEST(Escribir, FalloAMitadDejaElLargoAnterior) {
  apoyo::CarpetaTemporal c;
  Escritor e = fabricar::escritor_nuevo(c.ruta);
  fabricar::agregar(e, 50);
  const fs::path ruta = e.trozo->ruta;
  const auto largo = fs::file_size(ruta);
  const webm::Bytes antes = fabricar::leer(ruta);

  // A file-size limit 100 bytes further: the next cluster is written in part, then refused.
  struct sigaction ignorar {}, previa{};
  // By default this signal kills the process. Ignored, it lets the write fail with EFBIG instead.
  ignorar.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignorar, &previa);
  rlimit limite{}, original{};
  getrlimit(RLIMIT_FSIZE, &original);
  limite = original;
  // Only the soft limit is lowered, so the process may raise it again without privileges.
  limite.rlim_cur = largo + 100;
  setrlimit(RLIMIT_FSIZE, &limite);
  std::optional<comun::Error> error;
  for (std::uint32_t i = 0; i < 50 && !error; ++i) {
    auto r = e.agregar_trama(fabricar::paquete(i), 5000);
    if (!r) error = r.error();
  }
  // Restored before any assertion: a failed ASSERT leaves the test at once, and the limit would
  // then hold for the whole process.
  setrlimit(RLIMIT_FSIZE, &original);
  sigaction(SIGXFSZ, &previa, nullptr);

  ASSERT_TRUE(error);
  EXPECT_EQ(error->codigo, EFBIG);
  // The bytes that did fit were cut off again, so the file ends on a whole cluster.
  EXPECT_EQ(fabricar::leer(ruta), antes);
  EXPECT_EQ(e.trozo->bytes, largo);
  EXPECT_EQ(e.trozo->tramas, 50u);
  ASSERT_EQ(e.retenidos.size(), 1u);  // the audio stays queued

  // With the limit gone, the held cluster is written at its own time, 1000 ms, directly after the
  // first.
  ASSERT_TRUE(e.volcar_retenidos());
  EXPECT_EQ(fabricar::contenido(fabricar::leer(ruta)).clusters,
            (std::vector<ClusterLeido>{{0, 50}, {1000, 50}}));
}

TEST(Escribir, ElArchivoDelTrozoSeCreaEnExclusiva) {
  apoyo::CarpetaTemporal c;
  Escritor e = fabricar::escritor_nuevo(c.ruta);
  fabricar::escribir(fs::path(c.ruta) / "p1" / "0-5.webm.part", {1, 2, 3});
  fabricar::agregar(e, 49, 5);
  // The file is only created when frame 50 completes a cluster, so the clash shows up here and not
  // earlier.
  auto r = e.agregar_trama(fabricar::paquete(49), 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().codigo, EEXIST);
  EXPECT_EQ(fabricar::leer(fs::path(c.ruta) / "p1" / "0-5.webm.part"), (webm::Bytes{1, 2, 3}));
}

TEST(Escribir, UnEnlaceEnLugarDeLaCarpetaDeLaParteNoSeSigue) {
  apoyo::CarpetaTemporal c, fuera;
  Escritor e = fabricar::escritor_nuevo(c.ruta);
  fs::create_directory_symlink(fuera.ruta, fs::path(c.ruta) / "p1");
  fabricar::agregar(e, 49, 5);
  auto r = e.agregar_trama(fabricar::paquete(49), 5);
  ASSERT_FALSE(r);
  // The error for a symlink depends on the flags used to open the folder; either one means it was
  // not followed.
  EXPECT_TRUE(r.error().codigo == ENOTDIR || r.error().codigo == ELOOP) << r.error().mensaje;
  EXPECT_TRUE(fs::is_empty(fuera.ruta));
}

TEST(EscribirDeathTest, SinTrozoAbiertoEsFatal) {
  Escritor e;
  const std::uint8_t b[1] = {0};
  // The death check runs the call in a child process, so this writer is still usable for the
  // second case.
  EXPECT_DEATH((void)e.escribir(b), "trozo abierto");
  // Now a chunk is open but no part folder is, which is the other precondition of a write.
  e.trozo = TrozoAbierto{"0-1.webm.part", 1, 0, {}, 0};
  EXPECT_DEATH((void)e.escribir(b), "carpeta de la parte");
}

}  // namespace
}  // namespace escritor
