// "kesp-captura sellar" as a user runs it on folders left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "comun/json.h"
#include "escritor/fabricar.h"
#include "motor/bloqueo.h"

// Handed to posix_spawn so that the child runs with this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// A missing log reads as empty text, so a search in it simply finds nothing.
std::string registro(const fs::path& carpeta) {
  std::error_code ec;
  return fs::exists(carpeta / "motor.log", ec) ? apoyo::leer_archivo(carpeta / "motor.log") : "";
}

// A folder that a crashed "grabar" left at part 2: three sealed chunks in p1, and in p2 the
// chunk being written, its last cluster cut short.
fs::path carpeta_tras_un_fallo(const apoyo::CarpetaTemporal& c) {
  const fs::path carpeta = fs::path(c.ruta) / "grabacion";
  diario::Diario d = fabricar::diario_nuevo();
  d.parte = 2;
  // 1500 frames are 30000 ms, where the gap below is placed. The journal's total stands by itself:
  // the p1 files hold only 50 frames each and are not counted again.
  d.tramas = 1500;
  d.huecos = {{"0b9f2c3e-1d2a-4f00-8a00-000000000001", 30000, 250, "huerfana"}};
  EXPECT_TRUE(d.guardar(carpeta));
  for (int i = 0; i < 3; ++i)
    fabricar::escribir(carpeta / "p1" / fmt::format("{}-{}.webm", i, 10 * i), fabricar::trozo(i == 0, 0, {50}));
  webm::Bytes b = fabricar::trozo(true, 0, {50, 50, 50});
  // A hundred bytes off the end break the third cluster, so two remain: 100 frames, or 2000 ms.
  b.resize(b.size() - 100);
  fabricar::escribir(carpeta / "p2" / "0-4242.webm.part", b);
  return carpeta;
}

// Sealing adds the 100 recovered frames to the journal's 1500. The 1600 frames give capturadoMs
// 1600 * 20 = 32000; the gap's 250 ms is listed but not added.
TEST(Sellar, CarpetaDeUnaGrabacionCaida) {
  apoyo::CarpetaTemporal c;
  const fs::path carpeta = carpeta_tras_un_fallo(c);
  const auto r = apoyo::kesp({"sellar", "--carpeta", carpeta});
  ASSERT_EQ(r.estado, 0) << r.error;
  EXPECT_EQ(r.error, "");
  const std::uint64_t bytes = fabricar::trozo(true, 0, {50, 50}).size();
  // The whole line is compared, so the order of the keys and the final newline count too. Only the
  // chunk sealed by this run is listed, not the three in p1.
  EXPECT_EQ(r.salida, fmt::format(R"({{"capturadoMs":32000,"huecos":[{{"duracionMs":250,)"
                                  R"("id":"0b9f2c3e-1d2a-4f00-8a00-000000000001","motivo":"huerfana",)"
                                  R"("posicionMs":30000}}],"parte":2,"trozos":[{{"bytes":{},)"
                                  R"("capturadoEnMs":4242,"indice":0,"ms":2000,"parte":2}}]}})"
                                  "\n",
                                  bytes));
  auto d = diario::Diario::cargar(carpeta);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->estado, diario::Estado::Sealed);
  // The index moves from 0 to 1, past the chunk just sealed in part 2.
  EXPECT_EQ(d->indice, 1u);
  EXPECT_EQ(d->tramas, 1600u);
  EXPECT_EQ(fabricar::nombres(carpeta / "p2"), std::vector<std::string>{"0-4242.webm"});
  EXPECT_NE(registro(carpeta).find(" sellada sin motor: 1 trozos\n"), std::string::npos) << registro(carpeta);

  // Sealing a sealed folder again is harmless and seals nothing: the journal stays byte for byte.
  const std::string diario_sellado = apoyo::leer_archivo(carpeta / "captura.json");
  const auto otra = apoyo::kesp({"sellar", "--carpeta", carpeta});
  ASSERT_EQ(otra.estado, 0);
  EXPECT_EQ(apoyo::leer_archivo(carpeta / "captura.json"), diario_sellado);
  EXPECT_NE(otra.salida.find(R"("trozos":[])"), std::string::npos) << otra.salida;
  EXPECT_NE(registro(carpeta).find(" sellada sin motor: 0 trozos\n"), std::string::npos);
}

// A pipe named like a chunk neither blocks nor stops the seal; the run log says it was left.
TEST(Sellar, UnaTuberiaConNombreDeTrozoSeDejaYSeAnota) {
  apoyo::CarpetaTemporal c;
  const fs::path carpeta = carpeta_tras_un_fallo(c);
  // Nobody opens the writing end, so a plain blocking open for reading would never return and the
  // command would hang.
  ASSERT_EQ(::mkfifo((carpeta / "p2" / "1-5.webm.part").c_str(), 0600), 0);
  const auto r = apoyo::kesp({"sellar", "--carpeta", carpeta});
  ASSERT_EQ(r.estado, 0) << r.error;
  EXPECT_NE(registro(carpeta).find(" trozo p2/1-5.webm.part no es un archivo normal: se deja\n"), std::string::npos)
      << registro(carpeta);
  EXPECT_TRUE(fs::is_fifo(carpeta / "p2" / "1-5.webm.part"));
  EXPECT_EQ(diario::Diario::cargar(carpeta)->estado, diario::Estado::Sealed);
}

// The report is printed after the log and the lock are closed. Its reader here is a full pipe, so
// "sellar" stands still in the middle of printing: the folder must already be free.
TEST(Sellar, ImprimeConLaCarpetaYaLibre) {
  apoyo::CarpetaTemporal c;
  const fs::path carpeta = carpeta_tras_un_fallo(c);
  int tubo[2];
  // Close-on-exec keeps both ends out of the child, except for the copy that adddup2 makes as its
  // standard output.
  ASSERT_EQ(::pipe2(tubo, O_CLOEXEC), 0);
  ::fcntl(tubo[1], F_SETFL, O_NONBLOCK);
  const std::string relleno(4096, 'x');
  // The pipe is filled without blocking until a write is refused. Blocking mode must be restored
  // afterwards: the flag is shared with the child's copy, whose write would otherwise fail instead
  // of waiting.
  while (::write(tubo[1], relleno.data(), relleno.size()) > 0) {
  }
  ::fcntl(tubo[1], F_SETFL, 0);
  posix_spawn_file_actions_t acciones;
  posix_spawn_file_actions_init(&acciones);
  posix_spawn_file_actions_adddup2(&acciones, tubo[1], 1);
  // argv needs writable char pointers, so the arguments live in named strings that outlast the
  // spawn call.
  std::string programa = apoyo::kPrograma, orden = "sellar", opcion = "--carpeta", ruta = carpeta.string();
  char* argv[] = {programa.data(), orden.data(), opcion.data(), ruta.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, programa.c_str(), &acciones, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&acciones);
  ::close(tubo[1]);
  apoyo::Hijo hijo(pid);

  // Wait until it has sealed (the log says so) and blocks writing the report.
  for (int i = 0; i < 1000; ++i) {
    // State 'S' is a sleeping process. It may sleep briefly for other reasons, so the log line is
    // required as well; the loop gives up after 1000 * 10 ms, about 10 s.
    if (registro(carpeta).find("sellada sin motor") != std::string::npos && apoyo::estado_de(pid) == 'S') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(registro(carpeta).find("sellada sin motor"), std::string::npos);
  // The log line alone does not show that the lock has been closed yet, so the child gets a little
  // more time.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The outer value tells whether the attempt itself worked, the inner one whether the lock was
  // obtained; a lock held elsewhere shows only in the inner one.
  auto otra = motor::bloquear(carpeta);
  ASSERT_TRUE(otra) << otra.error().mensaje;
  EXPECT_TRUE(*otra) << "the lock is still held while the report is printed";
  otra->reset();

  std::string leido;
  char b[65536];
  // Emptying the pipe lets the child finish. The read gives 0 only when no writing end is open,
  // which is why this process closed its own right after the spawn.
  for (ssize_t n; (n = ::read(tubo[0], b, sizeof b)) > 0;) leido.append(b, static_cast<std::size_t>(n));
  ::close(tubo[0]);
  const int estado = hijo.esperar();
  EXPECT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0);
  // The text read begins with the filler, so the report is searched for and not compared whole.
  EXPECT_NE(leido.find(R"("parte":2)"), std::string::npos);
}

// With no journal the command exits with 4 and prints nothing on either stream; the reason goes to
// the folder's motor.log.
TEST(Sellar, CarpetaVacia) {
  apoyo::CarpetaTemporal c;
  const auto r = apoyo::kesp({"sellar", "--carpeta", c.ruta});
  EXPECT_EQ(r.estado, 4);
  EXPECT_EQ(r.salida, "");
  EXPECT_EQ(r.error, "");
  const std::string log = registro(c.ruta);
  EXPECT_NE(log.find(" sellar: sin captura.json\n"), std::string::npos) << log;
}

TEST(Sellar, DiarioDanado) {
  apoyo::CarpetaTemporal c;
  // The text is 14 characters long and stops after the comma, so the parser reports column 15,
  // just past the end.
  apoyo::escribir_archivo(fs::path(c.ruta) / "captura.json", "{\"version\": 1,");
  const auto r = apoyo::kesp({"sellar", "--carpeta", c.ruta});
  EXPECT_EQ(r.estado, 4);
  EXPECT_NE(registro(c.ruta).find(" sellar: línea 1, columna 15: "), std::string::npos) << registro(c.ruta);
}

TEST(Sellar, CerrojoTomadoNoTocaNada) {
  apoyo::CarpetaTemporal c;
  const fs::path carpeta = carpeta_tras_un_fallo(c);
  // Held by this process until the test ends, so the command finds the folder taken and exits with
  // 3, not the 4 of a folder it cannot seal.
  auto cerrojo = motor::bloquear(carpeta);
  ASSERT_TRUE(cerrojo && *cerrojo);
  const auto antes = fabricar::nombres(carpeta / "p2");
  const std::string parte = apoyo::leer_archivo(carpeta / "p2" / "0-4242.webm.part");
  const std::string diario = apoyo::leer_archivo(carpeta / "captura.json");

  const auto r = apoyo::kesp({"sellar", "--carpeta", carpeta});
  EXPECT_EQ(r.estado, 3);
  EXPECT_EQ(r.salida, "");
  EXPECT_EQ(fabricar::nombres(carpeta / "p2"), antes);
  EXPECT_EQ(apoyo::leer_archivo(carpeta / "p2" / "0-4242.webm.part"), parte);
  EXPECT_EQ(apoyo::leer_archivo(carpeta / "captura.json"), diario);
  // Not even a log is created: whoever does not hold the lock writes nothing in the folder.
  EXPECT_FALSE(fs::exists(carpeta / "motor.log"));
}

TEST(Sellar, CarpetaImposible) {
  apoyo::CarpetaTemporal c;
  apoyo::escribir_archivo(fs::path(c.ruta) / "archivo", "x");
  // A path below a regular file can never become a folder, so there is no place for a log either;
  // the exit status is the only sign checked besides the empty output.
  const auto r = apoyo::kesp({"sellar", "--carpeta", fs::path(c.ruta) / "archivo" / "sub"});
  EXPECT_EQ(r.estado, 4);
  EXPECT_EQ(r.salida, "");
}

}  // namespace
