// Whether a process holds a file open, asked through libproc's descriptor queries: what tells
// kesp-dibujo that the recorder canal.json names is recording this very folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "comun/fd.h"
#include "control/proceso.h"

namespace {

namespace fs = std::filesystem;

struct Carpeta {
  fs::path ruta;
  Carpeta() {
    std::string plantilla = (fs::temp_directory_path() / "kesp-proceso-XXXXXX").string();
    ruta = ::mkdtemp(plantilla.data());
  }
  ~Carpeta() {
    std::error_code ec;
    fs::remove_all(ruta, ec);
  }
};

void escribir(const fs::path& ruta) { std::ofstream(ruta) << "x"; }

comun::Fd abrir(const fs::path& ruta) { return comun::Fd(::open(ruta.c_str(), O_RDONLY | O_CLOEXEC)); }

TEST(TieneAbierto, ElMismoArchivoYNoSoloElMismoNombre) {
  Carpeta c;
  const fs::path abierto = c.ruta / "abierto", cerrado = c.ruta / "cerrado", movido = c.ruta / "movido";
  for (const auto& r : {abierto, cerrado, movido}) escribir(r);
  const comun::Fd fd = abrir(abierto);
  ASSERT_TRUE(fd);
  const auto yo = static_cast<std::uint32_t>(::getpid());

  const auto si = control::tiene_abierto(yo, abierto);
  ASSERT_TRUE(si) << si.error().codigo;
  EXPECT_TRUE(*si);
  const auto no = control::tiene_abierto(yo, cerrado);
  ASSERT_TRUE(no);
  EXPECT_FALSE(*no);
  EXPECT_FALSE(*control::tiene_abierto(yo, c.ruta));  // a folder is no lock file

  // Another file put in its place under the same name: the open one is not that file.
  fs::rename(movido, abierto);
  const auto otro = control::tiene_abierto(yo, abierto);
  ASSERT_TRUE(otro);
  EXPECT_FALSE(*otro);
}

TEST(TieneAbierto, OtroProcesoQueLoTieneAbiertoYUnoQueYaTermino) {
  Carpeta c;
  const fs::path archivo = c.ruta / "cerrojo";
  escribir(archivo);
  int tubo[2];
  ASSERT_EQ(::pipe2(tubo, O_CLOEXEC), 0);
  const pid_t hijo = ::fork();
  ASSERT_GE(hijo, 0);
  if (hijo == 0) {
    const int fd = ::open(archivo.c_str(), O_RDONLY | O_CLOEXEC);
    ::close(tubo[1]);  // so that the parent's close is the end of the pipe
    char b = 0;
    (void)!::read(tubo[0], &b, 1);  // until the parent closes its end
    ::_exit(fd >= 0 ? 0 : 1);
  }
  // The child opens the file in its own time: wait until its descriptor list shows it.
  bool visto = false;
  for (int i = 0; i < 500 && !visto; ++i) {
    const auto r = control::tiene_abierto(static_cast<std::uint32_t>(hijo), archivo);
    visto = r && *r;
    if (!visto) ::usleep(10'000);
  }
  const auto si = control::tiene_abierto(static_cast<std::uint32_t>(hijo), archivo);
  ASSERT_TRUE(si) << si.error().codigo;
  EXPECT_TRUE(*si);
  ::close(tubo[1]);
  ::close(tubo[0]);
  int estado = 0;
  ASSERT_EQ(::waitpid(hijo, &estado, 0), hijo);
  EXPECT_EQ(estado, 0);
  const auto ido = control::tiene_abierto(static_cast<std::uint32_t>(hijo), archivo);
  ASSERT_FALSE(ido);
  EXPECT_EQ(ido.error().codigo, ESRCH);
}

TEST(TieneAbierto, SinArchivoOSinProceso) {
  Carpeta c;
  const auto sin_archivo = control::tiene_abierto(static_cast<std::uint32_t>(::getpid()), c.ruta / "no-existe");
  ASSERT_FALSE(sin_archivo);
  EXPECT_EQ(sin_archivo.error().codigo, ENOENT);
  escribir(c.ruta / "a");
  for (const std::uint32_t pid : {0u, static_cast<std::uint32_t>(INT_MAX) + 1u}) {
    const auto r = control::tiene_abierto(pid, c.ruta / "a");
    ASSERT_FALSE(r) << pid;
    EXPECT_EQ(r.error().codigo, ESRCH) << pid;
  }
}

}  // namespace
