/*
 * Checks how a writer is picked up again from a folder left in the middle of a recording. Each
 * test lays down a journal and ".webm.part" files, calls Escritor::reanudar and compares the files
 * left on disk with the returned writer, sealed list and notes. The journal's part and index
 * decide a file's fate: one before that position is sealed, the one at it is reopened as the
 * current chunk, and one beyond it is only trimmed. In all three cases the file is first cut back
 * to its whole clusters, and one with none left is deleted. The last test calls the scan directly
 * on bytes in memory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <fmt/format.h>

#include "comun/reloj.h"
#include "escritor/escaneo.h"
#include "escritor/escritor.h"
#include "escritor/fabricar.h"

namespace escritor {
namespace {

namespace fs = std::filesystem;
using fabricar::ClusterLeido;

// A folder whose journal stands at part `parte`, index `indice`.
struct Carpeta {
  // Must stay declared before ruta: members are initialised in declaration order, and ruta's
  // initialiser reads tmp.ruta.
  apoyo::CarpetaTemporal tmp;
  fs::path ruta;
  // With a base given, the folder goes there under the temporary folder's own name, which keeps it
  // apart from other runs; tmp then serves only to supply that name.
  explicit Carpeta(std::uint32_t parte = 1, std::uint32_t indice = 0, std::uint64_t tdlp = 0, fs::path base = {})
      : ruta(base.empty() ? fs::path(tmp.ruta) : base / fs::path(tmp.ruta).filename()) {
    fs::create_directories(ruta);
    diario::Diario d = fabricar::diario_nuevo();
    d.parte = parte;
    d.indice = indice;
    d.tramas_de_la_parte = tdlp;
    d.tramas = 10000;
    EXPECT_TRUE(d.guardar(ruta));
  }
  // A folder under another base lies outside tmp, so it has to be removed here. The error_code
  // overload keeps a failed removal from throwing out of the destructor.
  ~Carpeta() {
    std::error_code ec;
    if (ruta != fs::path(tmp.ruta)) fs::remove_all(ruta, ec);
  }
  fs::path operator/(const std::string& r) const { return ruta / r; }
  std::string diario() const { return apoyo::leer_archivo(ruta / "captura.json"); }
};

// Turns an error into an exception, so a test that expects resumption to work stops there with the
// message. A test that expects an error calls Escritor::reanudar itself.
Reanudado reanudar(const Carpeta& c, std::uint64_t ahora = comun::ahora_ms()) {
  auto r = Escritor::reanudar(c.ruta, 312, ahora);
  if (!r) throw std::runtime_error(r.error().mensaje);
  return std::move(*r);
}

// Without a journal nothing says which chunk is current, so resumption gives ENOENT and leaves the
// chunk file at its full length.
TEST(Reanudar, SinDiario) {
  apoyo::CarpetaTemporal c;
  fabricar::escribir(fs::path(c.ruta) / "p1" / "0-5.webm.part", fabricar::trozo(true, 0, {50, 20}));
  auto r = Escritor::reanudar(c.ruta, 312, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().codigo, ENOENT);
  EXPECT_EQ(r.error().mensaje, "sin captura.json");
  EXPECT_EQ(fs::file_size(fs::path(c.ruta) / "p1" / "0-5.webm.part"), fabricar::trozo(true, 0, {50, 20}).size());
}

TEST(Reanudar, TrozoActualCortadoYReabierto) {
  Carpeta c;
  const webm::Bytes entero = fabricar::trozo(true, 0, {50, 50, 50});
  webm::Bytes b = fabricar::trozo(true, 0, {50, 50, 50, 50});
  // A block carries 120 bytes of packet, so a cluster of 50 is over 6000 bytes and 3000 more end
  // inside the fourth one. Three clusters remain: 3 * 50 = 150 frames.
  b.resize(entero.size() + 3000);  // half of a fourth cluster
  fabricar::escribir(c / "p1/0-5.webm.part", b);
  const std::string diario_antes = c.diario();
  const auto hace = fs::file_time_type::clock::now() - std::chrono::seconds(30);
  // Backdated by 30 s, to give desde_ms a known age. Cutting the file renews its modification
  // time, so the age has to come from the time before the cut.
  fs::last_write_time(c / "p1/0-5.webm.part", hace);

  Reanudado r = reanudar(c);
  EXPECT_EQ(fabricar::leer(c / "p1/0-5.webm.part"), entero);
  ASSERT_TRUE(r.escritor.trozo);
  EXPECT_EQ(r.escritor.trozo->tramas, 150u);
  EXPECT_EQ(r.escritor.trozo->bytes, entero.size());
  EXPECT_EQ(r.escritor.trozo->capturado_en_ms, 5u);
  EXPECT_TRUE(r.sellados.empty());
  ASSERT_TRUE(r.desde_ms);
  // The lower bound leaves a second for rounding; the wide upper one keeps a slow machine from
  // failing the test.
  EXPECT_GE(*r.desde_ms, 29000u);
  EXPECT_LE(*r.desde_ms, 120000u);
  // Reopening the current chunk leaves the journal as it was; its frames are counted when it is
  // sealed.
  EXPECT_EQ(c.diario(), diario_antes);

  // Recording goes on in the same file: timecode 3000, no new header; sealed at 500 frames.
  std::vector<TrozoSellado> s;
  // 150 frames kept plus 350 new ones make 500, which seals the chunk: 500 * 20 = 10000 ms in 3 +
  // 7 = 10 clusters. The capture time stays 5, from the file name, although the new frames carry
  // 9.
  fabricar::agregar(r.escritor, 350, 9, &s);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].capturado_en_ms, 5u);
  EXPECT_EQ(s[0].ms, 10000u);
  const auto leido = fabricar::contenido(fabricar::leer(c / "p1/0-5.webm"));
  EXPECT_TRUE(leido.entero);
  ASSERT_EQ(leido.clusters.size(), 10u);
  EXPECT_EQ(leido.clusters[3], (ClusterLeido{3000, 50}));
}

TEST(Reanudar, FechaDeModificacionFutura) {
  Carpeta c;
  fabricar::escribir(c / "p1/0-5.webm.part", fabricar::trozo(true, 0, {50}));
  // The file's time is later than this "now", so a plain unsigned difference would wrap to a huge
  // value. The result is held at 0, and is still present because a chunk was reopened.
  Reanudado r = reanudar(c, 1000);  // "now" long before the file's time
  ASSERT_TRUE(r.desde_ms);
  EXPECT_EQ(*r.desde_ms, 0u);
}

TEST(Reanudar, SoloCabeceraYMedioClusterSeBorra) {
  Carpeta c;
  webm::Bytes b = fabricar::trozo(true, 0, {50});
  // Ten bytes short, the only cluster is no longer whole. A header alone holds no frames, so the
  // file is deleted and there is no age to report.
  b.resize(b.size() - 10);
  fabricar::escribir(c / "p1/0-5.webm.part", b);
  Reanudado r = reanudar(c);
  EXPECT_FALSE(r.escritor.trozo);
  EXPECT_FALSE(r.desde_ms);
  EXPECT_EQ(fabricar::nombres(c / "p1"), std::vector<std::string>{});
  // The index is still 0, but the new chunk is named after its own first frame, 77, and begins
  // again with a stream header at timecode 0.
  fabricar::agregar(r.escritor, 50, 77);
  const auto leido = fabricar::contenido(fabricar::leer(c / "p1/0-77.webm.part"));
  EXPECT_TRUE(leido.cabecera);
  EXPECT_EQ(leido.clusters, (std::vector<ClusterLeido>{{0, 50}}));
}

TEST(Reanudar, SellosInterrumpidos) {
  // Part 2, index 1, with 500 frames already in the part; the current chunk therefore starts at
  // timecode 500 * 20 = 10000.
  Carpeta c(2, 1, 500);
  const webm::Bytes a = fabricar::trozo(true, 0, {50, 50, 50});
  const webm::Bytes b = fabricar::trozo(false, 10000, {50, 30});
  const webm::Bytes d = fabricar::trozo(true, 0, {50, 50});
  fabricar::escribir(c / "p1/3-100.webm.part", a);  // an earlier part
  fabricar::escribir(c / "p2/0-200.webm.part", d);  // below the journal's index
  fabricar::escribir(c / "p2/1-300.webm.part", b);  // the current chunk
  Reanudado r = reanudar(c);
  // The fields are part, index, capture time, duration and bytes: 150 frames give 3000 ms and 100
  // give 2000. The earlier part comes first in the list.
  EXPECT_EQ(r.sellados, (std::vector<TrozoSellado>{{1, 3, 100, 3000, a.size()}, {2, 0, 200, 2000, d.size()}}));
  EXPECT_EQ(fabricar::nombres(c / "p1"), std::vector<std::string>{"3-100.webm"});
  EXPECT_EQ(fabricar::nombres(c / "p2"), (std::vector<std::string>{"0-200.webm", "1-300.webm.part"}));
  ASSERT_TRUE(r.escritor.trozo);
  EXPECT_EQ(r.escritor.trozo->tramas, 80u);

  // Twice in a row: nothing more to seal, the current chunk intact.
  r = Reanudado{};
  // The first result was dropped just before, so only one writer holds the current chunk at a
  // time.
  Reanudado otra = reanudar(c);
  EXPECT_TRUE(otra.sellados.empty());
  EXPECT_EQ(fabricar::leer(c / "p2/1-300.webm.part"), b);
}

TEST(Reanudar, NombresQueNoSonNuestros) {
  // The journal stands at part 3, so a p1 file whose name was accepted would be sealed and
  // renamed.
  Carpeta c(3, 0);
  const webm::Bytes t = fabricar::trozo(true, 0, {50, 50});
  webm::Bytes roto = t;
  // One byte short, so the last cluster is broken: any file wrongly taken for a chunk would be
  // trimmed, and the byte comparison at the end would show it.
  roto.resize(roto.size() - 1);
  // Near misses, among them a letter after the number, a missing index or time, a negative number,
  // a trailing suffix and a chunk already sealed. 4294967296 is 2^32, one more than 32 bits can
  // hold.
  for (const char* nombre : {"p1/0-12a.webm.part", "p1/05.webm.part", "p1x/0-1.webm.part", "p1/0-1.webm",
                             "p1/-1.webm.part", "p1/0-.webm.part", "p1/0-1.webm.part.x", "p/0-1.webm.part",
                             "p4294967296/0-1.webm.part", "p-1/0-1.webm.part", "p1/4294967296-1.webm.part"}) {
    fabricar::escribir(c / nombre, roto);
  }
  fabricar::escribir(c / "p+1/+2-+7.webm.part", t);  // "+" counts: part 1, index 2
  fs::create_directories(c / "carpeta/p3");
  fabricar::escribir(c / "p3", t);  // a file named like a part
  // A link to a folder that does hold a well-named chunk: if p5 were followed, the broken file
  // inside would be changed.
  fs::create_directory_symlink(c / "carpeta/p3", c / "p5");
  fabricar::escribir(c / "carpeta/p3/0-1.webm.part", roto);

  Reanudado r = reanudar(c);
  EXPECT_EQ(r.sellados, (std::vector<TrozoSellado>{{1, 2, 7, 2000, t.size()}}));
  // The sealed name is built from the parsed numbers, so the plus signs go; the folder keeps its
  // name.
  EXPECT_EQ(fabricar::nombres(c / "p+1"), std::vector<std::string>{"2-7.webm"});
  for (const char* nombre : {"p1/0-12a.webm.part", "p1/05.webm.part", "p1x/0-1.webm.part", "p1/0-1.webm",
                             "p1/-1.webm.part", "p1/0-.webm.part", "p1/0-1.webm.part.x", "p/0-1.webm.part",
                             "p4294967296/0-1.webm.part", "p-1/0-1.webm.part", "p1/4294967296-1.webm.part",
                             "carpeta/p3/0-1.webm.part"}) {
    EXPECT_EQ(fabricar::leer(c / nombre), roto) << nombre;
  }
}

TEST(Reanudar, VaciosYCabecerasRotasSeBorranLoDeMasAllaSeRecorta) {
  // The journal stands at part 1, index 1, so the files below cover an earlier chunk, the current
  // one, a later one and a later part.
  Carpeta c(1, 1, 500);
  fabricar::escribir(c / "p1/1-5.webm.part", {});                        // 0 bytes
  fabricar::escribir(c / "p1/0-5.webm.part", {0x1A, 0x45, 0xDF, 0xA3, 0x81});  // header cut short
  webm::Bytes mas_alla = fabricar::trozo(false, 20000, {50, 50});
  // The first byte of a cluster id with nothing after it; trimming takes off just this byte.
  mas_alla.push_back(0x1F);
  fabricar::escribir(c / "p1/2-5.webm.part", mas_alla);
  webm::Bytes sin_cabecera_valida = fabricar::trozo(true, 0, {50});
  sin_cabecera_valida[4] = 0x01;  // EBML header with an open size
  // This file does hold a cluster of 50 frames, but with an unreadable header it is deleted like
  // an empty one.
  fabricar::escribir(c / "p2/0-6.webm.part", sin_cabecera_valida);
  Reanudado r = reanudar(c);
  EXPECT_TRUE(r.sellados.empty());
  EXPECT_FALSE(r.escritor.trozo);
  EXPECT_EQ(fabricar::nombres(c / "p1"), std::vector<std::string>{"2-5.webm.part"});
  // Beyond the journal's index the file is neither sealed nor reopened: it keeps its ".part" name
  // and loses only the stray byte.
  EXPECT_EQ(fabricar::leer(c / "p1/2-5.webm.part").size(), mas_alla.size() - 1);
  EXPECT_EQ(fabricar::nombres(c / "p2"), std::vector<std::string>{});
}

// Two files claim part 1, index 0. The one with the later capture time, 200, becomes the current
// chunk; the other stays as a ".part" file, and the stray byte is cut from both.
TEST(Reanudar, DosTrozosActualesGanaElMasTardio) {
  Carpeta c;
  webm::Bytes a = fabricar::trozo(true, 0, {50, 10}), b = fabricar::trozo(true, 0, {50, 50});
  a.push_back(0xA3);
  b.push_back(0xA3);
  fabricar::escribir(c / "p1/0-100.webm.part", a);
  fabricar::escribir(c / "p1/0-200.webm.part", b);
  Reanudado r = reanudar(c);
  ASSERT_TRUE(r.escritor.trozo);
  EXPECT_EQ(r.escritor.trozo->ruta, c / "p1/0-200.webm.part");
  EXPECT_EQ(r.escritor.trozo->tramas, 100u);
  EXPECT_EQ(fabricar::leer(c / "p1/0-100.webm.part").size(), a.size() - 1);
  EXPECT_EQ(fabricar::leer(c / "p1/0-200.webm.part").size(), b.size() - 1);
}

// An entry named like a chunk that is not a regular file (a link, a folder, a pipe) is left as
// it is, with one line for the run log; resumption goes on, and a link is never followed.
TEST(Reanudar, LoQueNoEsUnArchivoNormalSeDejaYSeAnota) {
  Carpeta c;
  apoyo::CarpetaTemporal fuera;
  const fs::path ajeno = fs::path(fuera.ruta) / "ajeno";
  webm::Bytes b = fabricar::trozo(true, 0, {50});
  // The extra byte would be trimmed if resumption went through the link, so an unchanged file
  // shows that it did not.
  b.push_back(0);
  fabricar::escribir(ajeno, b);
  fs::create_directories(c / "p1");
  fs::create_symlink(ajeno, c / "p1/0-1.webm.part");
  fs::create_directories(c / "p1/0-2.webm.part");
  // Opening a pipe for reading normally waits for a writer, and there is none here: a plain open
  // would hang the test.
  ASSERT_EQ(::mkfifo((c / "p1/0-3.webm.part").c_str(), 0600), 0);
  fabricar::escribir(c / "p1/0-4.webm.part", fabricar::trozo(true, 0, {50}));

  Reanudado r = reanudar(c);
  ASSERT_TRUE(r.escritor.trozo);
  EXPECT_EQ(r.escritor.trozo->ruta, c / "p1/0-4.webm.part");
  EXPECT_EQ(r.notas, (std::vector<std::string>{"trozo p1/0-1.webm.part no es un archivo normal: se deja",
                                               "trozo p1/0-2.webm.part no es un archivo normal: se deja",
                                               "trozo p1/0-3.webm.part no es un archivo normal: se deja"}));
  EXPECT_EQ(fabricar::leer(ajeno), b);
  EXPECT_TRUE(fs::is_symlink(c / "p1/0-1.webm.part"));
  EXPECT_TRUE(fs::is_directory(c / "p1/0-2.webm.part"));
  EXPECT_TRUE(fs::is_fifo(c / "p1/0-3.webm.part"));
}

// A huge sparse file named like the current chunk: only as much as a chunk can hold is read; its
// whole clusters are kept, the rest cut away.
TEST(Reanudar, UnArchivoEnormeSoloSeLeeHastaElMayorTrozoPosible) {
  Carpeta c;
  const webm::Bytes b = fabricar::trozo(true, 0, {50, 50});
  const fs::path ruta = c / "p1/0-9.webm.part";
  fabricar::escribir(ruta, b);
  // off_t{1} makes the shift 64 bits wide where off_t is; a plain int cannot be shifted by 40.
  ASSERT_EQ(::truncate(ruta.c_str(), off_t{1} << 40), 0);  // 1 TiB, nearly all of it a hole

  Reanudado r = reanudar(c);
  ASSERT_TRUE(r.escritor.trozo);
  EXPECT_EQ(r.escritor.trozo->tramas, 100u);
  EXPECT_EQ(fs::file_size(ruta), b.size());
  ASSERT_EQ(r.notas.size(), 1u);
  EXPECT_EQ(r.notas[0], fmt::format("trozo p1/0-9.webm.part pasa de {} bytes: solo se lee hasta ahí", kLargoMaximoTrozo));
}

// Cutting a valid 3-cluster chunk anywhere: resumption keeps exactly the whole clusters before
// the cut. Every offset of the last cluster, and every 7th of the rest.
TEST(Reanudar, BarridoDeCortes) {
  const webm::Bytes completo = fabricar::trozo(true, 0, {50, 50, 23});
  const std::size_t cab = webm::cabecera_de_flujo(42, 312).size();
  // fines[i] is the file length after i whole clusters and tramas[i] the frames they hold; entry 0
  // is the bare header.
  const std::size_t fines[] = {cab, fabricar::trozo(true, 0, {50}).size(), fabricar::trozo(true, 0, {50, 50}).size(),
                               completo.size()};
  const std::uint32_t tramas[] = {0, 50, 100, 123};

  std::vector<std::size_t> cortes;
  for (std::size_t k = 0; k < fines[2]; k += 7) cortes.push_back(k);
  // Both ends are included: a cut at fines[2] leaves exactly two clusters, and one at
  // completo.size() is no cut at all.
  for (std::size_t k = fines[2]; k <= completo.size(); ++k) cortes.push_back(k);

  // Thousands of cuts, each with a sync: on a memory file system when there is one.
  Carpeta c(1, 0, 0, fs::is_directory("/dev/shm") ? "/dev/shm" : "");
  for (std::size_t corte : cortes) {
    const fs::path ruta = c / "p1/0-5.webm.part";
    fabricar::escribir(ruta, webm::Bytes(completo.begin(), completo.begin() + static_cast<std::ptrdiff_t>(corte)));
    Reanudado r = reanudar(c);
    // One byte before fines[2] gives entero 1, so 50 frames are kept; at fines[2] itself it gives
    // 2, and 100 frames.
    int entero = 0;  // whole clusters within the cut
    while (entero < 3 && fines[entero + 1] <= corte) ++entero;
    if (corte < cab || entero == 0) {
      EXPECT_FALSE(fs::exists(ruta)) << corte;
      EXPECT_FALSE(r.escritor.trozo) << corte;
    } else {
      ASSERT_TRUE(fs::exists(ruta)) << corte;
      EXPECT_EQ(fs::file_size(ruta), fines[entero]) << corte;
      ASSERT_TRUE(r.escritor.trozo) << corte;
      EXPECT_EQ(r.escritor.trozo->tramas, tramas[entero]) << corte;
    }
    // The writer is let go before its file is removed, and the next round starts from an empty p1
    // with the same journal.
    r = Reanudado{};
    fs::remove(ruta);
  }
}

// Bytes that do not begin with the EBML magic are scanned for clusters from offset 0, as a chunk
// after the first of a part has no header.
TEST(Escaneo, SinMagiaEmpiezaEnCero) {
  const webm::Bytes b = fabricar::trozo(false, 0, {3, 4});
  auto e = escanear(b);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->largo_valido, b.size());
  EXPECT_EQ(e->tramas, 7u);
  // Garbage is not an error: its valid length is 0. The magic with nothing behind it is one, since
  // a header was begun and cannot be read.
  const webm::Bytes basura{0x00, 0x01, 0x02};
  e = escanear(basura);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->largo_valido, 0u);
  EXPECT_FALSE(escanear(webm::Bytes{0x1A, 0x45, 0xDF, 0xA3}));
}

}  // namespace
}  // namespace escritor
