// A disk that fills up under a running recording: a real tmpfs, filled by the test, then grown.
// The writer first gives up its reserve file, then holds closed clusters in memory (up to 30 min);
// only beyond that is audio lost. Here the first regimes: the reserve cannot even be created on
// a 16 MiB volume, the audio is held while the disk is full, and it drains in order once the
// volume grows: nothing lost, no gap.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "apoyo/grabacion.h"
#include "apoyo/linea.h"

namespace {

using namespace apoyo;
namespace fs = std::filesystem;

// A tmpfs mounted on a fresh folder for the test's lifetime.
struct Montaje {
  std::string ruta;
  bool montado = false;
  std::string error;

  Montaje(const std::string& en, const std::string& tamano) : ruta(en) {
    fs::create_directories(ruta);
    const auto s = ejecutar({"mount", "-t", "tmpfs", "-o", "size=" + tamano, "tmpfs", ruta});
    montado = s.estado == 0;
    error = s.error;
  }
  ~Montaje() {
    if (montado) ejecutar({"umount", "-l", ruta});
  }
  bool crecer(const std::string& tamano) {
    return ejecutar({"mount", "-o", "remount,size=" + tamano, ruta}).estado == 0;
  }
};

// Writes zeros into `ruta` until the volume refuses more; returns the errno it ended on.
int llenar(const std::string& ruta) {
  const int fd = ::open(ruta.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  const std::vector<char> ceros(1 << 16, 0);
  int e = 0;
  for (;;) {
    const ssize_t n = ::write(fd, ceros.data(), ceros.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      e = errno;
      break;
    }
  }
  ::close(fd);
  return e;
}

struct Foto {
  std::uint64_t capturado, retenido, sellado;
};

Foto foto(Cliente& c) {
  auto r = c.pedir("estado");
  if (!r || !(*r)["ok"].get<bool>()) {
    ADD_FAILURE() << "sin estado";
    return {};
  }
  const auto& d = (*r)["datos"];
  return {d["capturadoMs"], d["retenidoMs"], d["selladoMs"]};
}

TEST(DiscoLleno, ElAudioEsperaEnMemoriaYLuegoLlegaEnOrden) {
  CarpetaTemporal raiz;
  Montaje volumen(raiz.ruta + "/volumen", "16m");
  if (!volumen.montado) GTEST_SKIP() << "no se pudo montar un tmpfs (hace falta ser root): " << volumen.error;

  Grabacion g({"--audio-del-equipo"}, volumen.ruta + "/grabacion");
  Cliente c = g.conectar();
  ASSERT_TRUE(c.esperar_evento("estado"));
  // 16 MiB cannot hold the 64 MiB reserve: it was tried, failed and removed.
  EXPECT_FALSE(fs::exists(g.carpeta + "/reserva.bin"));
  std::this_thread::sleep_for(3s);

  const Foto antes = foto(c);
  EXPECT_GT(antes.capturado, 2000u);
  EXPECT_EQ(llenar(volumen.ruta + "/relleno"), ENOSPC);

  // Full for 14 s: past the first chunk's 10 s, so its seal has to wait too.
  std::vector<Foto> lleno;
  for (int i = 0; i < 14; ++i) {
    std::this_thread::sleep_for(1s);
    lleno.push_back(foto(c));
  }
  for (std::size_t i = 0; i < lleno.size(); ++i) {
    std::printf("lleno %2zu s: capturadoMs %llu retenidoMs %llu selladoMs %llu\n", i + 1,
                static_cast<unsigned long long>(lleno[i].capturado), static_cast<unsigned long long>(lleno[i].retenido),
                static_cast<unsigned long long>(lleno[i].sellado));
    EXPECT_EQ(lleno[i].sellado, antes.sellado);
    if (i > 0) {
      EXPECT_GT(lleno[i].capturado, lleno[i - 1].capturado);
      EXPECT_GE(lleno[i].retenido, lleno[i - 1].retenido);
    }
  }
  // Every closed cluster since the disk filled is held: about a second of audio a second.
  EXPECT_GE(lleno.back().retenido, 11000u);
  EXPECT_LE(lleno.back().retenido, 15000u);
  EXPECT_TRUE(c.vistos("hueco").empty());
  EXPECT_TRUE(c.vistos("aviso").empty());
  EXPECT_TRUE(c.vistos("fallo").empty());
  EXPECT_TRUE(c.vistos("trozo").empty());

  ASSERT_TRUE(volumen.crecer("32m"));
  // The next closed cluster finds room: the queue drains, and the chunk, now longer than 10 s,
  // is sealed at once.
  Foto despues{};
  const auto hasta = std::chrono::steady_clock::now() + 10s;
  do {
    std::this_thread::sleep_for(200ms);
    despues = foto(c);
  } while ((despues.retenido > 0 || despues.sellado == antes.sellado) && std::chrono::steady_clock::now() < hasta);
  std::printf("tras crecer: capturadoMs %llu retenidoMs %llu selladoMs %llu\n",
              static_cast<unsigned long long>(despues.capturado), static_cast<unsigned long long>(despues.retenido),
              static_cast<unsigned long long>(despues.sellado));
  EXPECT_EQ(despues.retenido, 0u);
  EXPECT_GE(despues.sellado, lleno.back().capturado - 1000);
  for (const auto& t : c.vistos("trozo")) std::printf("trozo %s\n", t.dump().c_str());
  const auto trozos = c.vistos("trozo");
  ASSERT_FALSE(trozos.empty());
  std::printf("primer trozo: %s\n", trozos.front().dump().c_str());
  EXPECT_EQ(trozos.front()["indice"], 0);
  // Every held frame went into the chunk that was open when the disk filled.
  EXPECT_GE(trozos.front()["ms"].get<std::uint64_t>(), lleno.back().capturado - 1000);

  std::this_thread::sleep_for(3s);
  auto r = c.pedir("parar");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ok"], true);
  auto fin = g.esperar(10s);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->estado, 0);

  const auto d = g.diario();
  EXPECT_EQ(d["estado"], "Sealed");
  EXPECT_EQ(d["huecos"], comun::Json::array());
  EXPECT_TRUE(c.vistos("aviso").empty());
  const std::uint64_t tramas = d["tramas"];
  EXPECT_GE(tramas * 20, despues.capturado);

  CarpetaTemporal tmp;
  const auto audio = decodificar_limpio(g.trozos(1), tmp.ruta);
  ASSERT_TRUE(audio.error.empty()) << audio.error;
  EXPECT_NEAR(static_cast<double>(audio.muestras.size()), static_cast<double>(tramas * 960), 960.0);
  const auto codigo = leer_codigo(audio.muestras, tmp.ruta);
  for (const char* canal : {"micro", "sistema"}) {
    const auto lecturas = lecturas_de(codigo[canal]);
    const auto cont = continuidad(lecturas);
    std::printf("[%s] %zu segundos, separación %.2f..%.2f ms\n", canal, lecturas.size(), cont.minimo_ms,
                cont.maximo_ms);
    EXPECT_TRUE(cont.consecutivos) << canal << ": " << codigo[canal].dump();
    EXPECT_GE(lecturas.size() + 2, tramas * 20 / 1000) << canal;
    EXPECT_GE(cont.minimo_ms, 1000.0 - 12.0) << canal;
    EXPECT_LE(cont.maximo_ms, 1000.0 + 12.0) << canal;
  }
}

}  // namespace
