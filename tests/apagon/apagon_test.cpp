// The power-cut filesystem itself: what survives a cut is exactly what was synced.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "apagon/montaje.h"
#include "apoyo/proceso.h"

namespace {

using namespace apagon;
namespace fs = std::filesystem;
using apoyo::leer_archivo;

// Writes without syncing. A failed ASSERT leaves only this helper; the test that called it goes
// on.
void anadir(const fs::path& ruta, const std::string& datos) {
  const int fd = ::open(ruta.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0) << ruta;
  ASSERT_EQ(::write(fd, datos.data(), datos.size()), static_cast<ssize_t>(datos.size()));
  ::close(fd);
}

// Serves files and folders alike, since a folder can be opened read-only too; for a folder the
// call arrives as `op_fsyncdir`.
void sincronizar(const fs::path& ruta) {
  const int fd = ::open(ruta.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << ruta;
  EXPECT_EQ(::fsync(fd), 0) << ruta;
  ::close(fd);
}

// Writes and syncs through one write-only descriptor, as a writer does.
void anadir_y_sincronizar(const fs::path& ruta, const std::string& datos) {
  const int fd = ::open(ruta.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0) << ruta;
  ASSERT_EQ(::write(fd, datos.data(), datos.size()), static_cast<ssize_t>(datos.size()));
  EXPECT_EQ(::fsync(fd), 0);
  ::close(fd);
}

TEST(Apagon, UnaEscrituraSinSincronizarSePierde) {
  Montaje m;
  APAGON_MONTADO(m);
  const fs::path a = m.punto / "a";
  anadir_y_sincronizar(a, "sincronizado");
  // Makes the name "a" durable. Without it the cut would have no such file, however well its
  // contents were synced.
  sincronizar(m.punto);
  anadir(a, " y lo que no");
  EXPECT_EQ(leer_archivo(a), "sincronizado y lo que no");  // the live view is the writer's

  const fs::path corte = m.destino("0");
  m.sistema->cortar(corte);
  EXPECT_EQ(leer_archivo(corte / "a"), "sincronizado");
  // Synced again, the whole of it survives.
  sincronizar(a);
  // No second folder sync is needed: the durable name leads to the same object, whose contents the
  // file's own sync has just replaced.
  m.sistema->cortar(m.destino("1"));
  EXPECT_EQ(leer_archivo(m.destino("1") / "a"), "sincronizado y lo que no");
}

TEST(Apagon, UnArchivoSincronizadoSinSuCarpetaNoTieneNombre) {
  Montaje m;
  APAGON_MONTADO(m);
  anadir(m.punto / "a", "datos");
  sincronizar(m.punto / "a");
  fs::create_directory(m.punto / "p1");
  sincronizar(m.punto);  // "p1" and "a" are named for good; what goes into "p1" is not
  anadir(m.punto / "p1" / "b", "datos");
  sincronizar(m.punto / "p1" / "b");

  m.sistema->cortar(m.destino("0"));
  EXPECT_EQ(leer_archivo(m.destino("0") / "a"), "datos");
  EXPECT_TRUE(fs::is_directory(m.destino("0") / "p1"));
  // The contents of "b" are durable, but the synced list of "p1" is still empty, so no name leads
  // to them.
  EXPECT_FALSE(fs::exists(m.destino("0") / "p1" / "b"));

  // A folder whose own parent was never synced goes with everything in it, synced or not.
  fs::create_directory(m.punto / "p2");
  anadir(m.punto / "p2" / "c", "datos");
  sincronizar(m.punto / "p2" / "c");
  sincronizar(m.punto / "p2");
  m.sistema->cortar(m.destino("1"));
  EXPECT_FALSE(fs::exists(m.destino("1") / "p2"));
  // This one sync brings in the whole of "p2", whose own list and file were already recorded and
  // lacked only a name in the root.
  sincronizar(m.punto);
  m.sistema->cortar(m.destino("2"));
  EXPECT_EQ(leer_archivo(m.destino("2") / "p2" / "c"), "datos");
}

TEST(Apagon, UnRenombreSinSincronizarLaCarpetaSeDeshace) {
  Montaje m;
  APAGON_MONTADO(m);
  anadir(m.punto / "a.tmp", "nuevo");
  sincronizar(m.punto / "a.tmp");
  sincronizar(m.punto);
  // The file keeps its inode and its synced contents; only the live names change, and the root's
  // durable list still says "a.tmp".
  fs::rename(m.punto / "a.tmp", m.punto / "a");
  EXPECT_TRUE(fs::exists(m.punto / "a"));

  m.sistema->cortar(m.destino("0"));
  EXPECT_EQ(leer_archivo(m.destino("0") / "a.tmp"), "nuevo");
  EXPECT_FALSE(fs::exists(m.destino("0") / "a"));

  // Replaces the root's list whole, so the old name goes and the new one appears in the same step.
  sincronizar(m.punto);
  m.sistema->cortar(m.destino("1"));
  EXPECT_FALSE(fs::exists(m.destino("1") / "a.tmp"));
  EXPECT_EQ(leer_archivo(m.destino("1") / "a"), "nuevo");

  // A removal is undone the same way until the folder is synced.
  fs::remove(m.punto / "a");
  m.sistema->cortar(m.destino("2"));
  EXPECT_EQ(leer_archivo(m.destino("2") / "a"), "nuevo");
}

TEST(Apagon, UnCorteParcialConservaAlgunosBloquesYOtrosNo) {
  Montaje m;
  APAGON_MONTADO(m);
  const fs::path a = m.punto / "a";
  // 12388 bytes: three full blocks and 100 bytes of a fourth, so the append below also changes a
  // block that already holds synced data.
  const std::string viejo(3 * 4096 + 100, 'v');
  anadir(a, viejo);
  sincronizar(a);
  sincronizar(m.punto);
  std::string nuevo;
  for (int i = 0; i < 16; ++i) nuevo += std::string(4096, static_cast<char>('A' + i));
  anadir(a, nuevo);
  // 77924 bytes, or 20 blocks with 100 bytes in the last. With the new size 17 blocks differ from
  // the synced contents; with the old size none does.
  const std::string vivo = viejo + nuevo;

  int mezclados = 0;
  // The live and durable states stay the same across the loop, since a cut changes neither; only
  // the seed makes the results differ.
  for (std::uint64_t semilla = 0; semilla < 8; ++semilla) {
    const fs::path corte = m.destino(std::to_string(semilla));
    const Corte c = m.sistema->cortar(corte, Perdida::parcial, semilla);
    const std::string r = leer_archivo(corte / "a");
    // The old size or the new one; every block either the written one or what was there.
    ASSERT_TRUE(r.size() == viejo.size() || r.size() == vivo.size()) << r.size();
    EXPECT_EQ(r.compare(0, 3 * 4096, viejo, 0, 3 * 4096), 0);  // synced blocks never change
    int nuevos = 0, perdidos = 0;
    for (std::size_t i = 3 * 4096; i < r.size(); i += 4096) {
      const std::size_t n = std::min<std::size_t>(4096, r.size() - i);
      std::string antes = viejo.substr(std::min(i, viejo.size()), n);
      // Zeros past the old end, just as the cut fills them in when it keeps the new size but loses
      // the block.
      antes.resize(n, '\0');
      // The case of the old size: the fourth block is then only its first 100 bytes, which the
      // append left alone, so it counts as neither kept nor lost.
      if (vivo.compare(i, n, antes) == 0) {
        EXPECT_EQ(r.compare(i, n, antes), 0);  // a block the write did not change
      } else if (r.compare(i, n, vivo, i, n) == 0) {
        ++nuevos;
      } else {
        EXPECT_EQ(r.compare(i, n, antes), 0) << "bloque " << i / 4096 << " semilla " << semilla;
        ++perdidos;
      }
    }
    // The cut's own count must agree with what the file shows, so unchanged blocks must not be
    // counted as kept.
    EXPECT_EQ(static_cast<std::uint64_t>(nuevos), c.bloques_conservados);
    if (nuevos > 0 && perdidos > 0) ++mezclados;
  }
  // At least one seed must give a real mixture; a cut that kept all the blocks or lost them all
  // would pass the checks above.
  EXPECT_GT(mezclados, 0);
  // A whole cut of the same state keeps none of it.
  m.sistema->cortar(m.destino("entera"));
  EXPECT_EQ(leer_archivo(m.destino("entera") / "a"), viejo);
}

TEST(Apagon, ElObservadorCortaAntesYDespuesDeCadaSincronia) {
  Montaje m;
  APAGON_MONTADO(m);
  std::vector<std::string> vistas;
  m.sistema->observar([&](const Operacion& op, Momento momento) {
    // Other operations are let through without a cut. The lambda runs on the filesystem's thread
    // while the test waits in its fsync.
    if (op.tipo != Tipo::sincronia || op.ruta != "/a") return;
    const std::string nombre = std::to_string(op.de_su_tipo) + (momento == Momento::antes ? "-antes" : "-despues");
    m.sistema->cortar(m.destino(nombre));
    vistas.push_back(nombre);
  });
  anadir(m.punto / "a", "uno");
  // Names "a" while its contents are still unsynced, so the cut before the sync has a file to
  // show, and an empty one.
  sincronizar(m.punto);
  sincronizar(m.punto / "a");
  // Taken away before `vistas` is read, since the lambda holds references to this test's locals.
  m.sistema->observar(nullptr);
  ASSERT_EQ(vistas, (std::vector<std::string>{"1-antes", "1-despues"}));
  EXPECT_EQ(leer_archivo(m.destino("1-antes") / "a"), "");
  EXPECT_EQ(leer_archivo(m.destino("1-despues") / "a"), "uno");
}

TEST(Apagon, LlenoRechazaEscriturasConENOSPC) {
  Montaje m;
  APAGON_MONTADO(m);
  // Opened before the disk fills, so what gets refused is the write itself and not the creation.
  const int fd = ::open((m.punto / "a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  m.sistema->llenar(true);
  errno = 0;
  EXPECT_EQ(::write(fd, "x", 1), -1);
  EXPECT_EQ(errno, ENOSPC);
  m.sistema->llenar(false);
  // The same descriptor works again once there is room: the refusal leaves nothing behind on the
  // open file.
  EXPECT_EQ(::write(fd, "x", 1), 1);
  ::close(fd);
}

}  // namespace

namespace {

// Neither "g" nor the root is ever synced, so the file's name reaches a cut only when both
// folders' coins pick the live lists.
TEST(Apagon, UnArchivoSincronizadoYRenombradoConservaSuContenidoEnUnCorteParcial) {
  Montaje m;
  APAGON_MONTADO(m);
  fs::create_directory(m.punto / "g");
  anadir(m.punto / "g" / "a.tmp", "contenido");
  sincronizar(m.punto / "g" / "a.tmp");
  fs::rename(m.punto / "g" / "a.tmp", m.punto / "g" / "a");
  for (std::uint64_t semilla = 0; semilla < 16; ++semilla) {
    const fs::path corte = m.destino(std::to_string(semilla));
    m.sistema->cortar(corte, Perdida::parcial, semilla);
    // Some seeds leave no file at all, so a missing name is accepted. Where one exists, its
    // contents must be whole: the file hasn't changed since its sync, and no block of it is up to
    // a coin.
    for (const char* n : {"a", "a.tmp"})
      if (fs::exists(corte / "g" / n)) {
        EXPECT_EQ(leer_archivo(corte / "g" / n), "contenido") << semilla << " " << n;
      }
  }
}

}  // namespace
