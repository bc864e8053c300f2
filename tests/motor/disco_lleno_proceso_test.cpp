// A disk that fills up under a running recording: a real tmpfs, filled by the test, then grown.
// The writer first gives up its 64 MiB reserve file, then holds closed clusters in memory (up
// to 30 min); only beyond that is audio lost. Here the first regimes on a 72 MiB volume: the
// reserve is given up and recording goes on as before; the disk fills again and the audio is
// held; the volume grows and the held audio drains in order. Nothing lost, no gap.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "apoyo/omitir.h"
#include "apoyo/grabacion.h"
#include "apoyo/linea.h"
#include "apoyo/tmpfs.h"

namespace {

using namespace apoyo;
namespace fs = std::filesystem;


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
  Tmpfs volumen(72);
  if (volumen.error != 0) KESP_OMITIR("no se pudo montar un tmpfs (hace falta ser root): " << std::strerror(volumen.error));

  Grabacion g({"--audio-del-equipo"}, volumen.punto.string() + "/grabacion");
  Cliente c = g.conectar();
  ASSERT_TRUE(c.esperar_evento("estado"));
  const std::string reserva = g.carpeta + "/reserva.bin";
  std::error_code ec;
  EXPECT_EQ(fs::file_size(reserva, ec), 64u << 20);
  std::this_thread::sleep_for(2s);

  // First full disk: the reserve goes, the cluster that met the full disk is written on the
  // retry, and nothing is held.
  const Relleno primero = llenar(volumen.punto.string() + "/relleno-1");
  EXPECT_EQ(primero.error, ENOSPC);
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(500ms);
    const Foto f = foto(c);
    EXPECT_EQ(f.retenido, 0u) << i;
  }
  EXPECT_FALSE(fs::exists(reserva));

  // The room the reserve left is taken too: now closed clusters have to wait in memory.
  const Foto antes = foto(c);
  EXPECT_GT(antes.capturado, 4000u);
  const Relleno segundo = llenar(volumen.punto.string() + "/relleno-2");
  EXPECT_EQ(segundo.error, ENOSPC);
  EXPECT_GE(segundo.bytes, 60u << 20);  // the reserve's 64 MiB, less what was written since
  std::printf("relleno: %llu bytes, luego %llu bytes\n", static_cast<unsigned long long>(primero.bytes),
              static_cast<unsigned long long>(segundo.bytes));

  // Full for 14 s: past the first chunk's 10 s of audio, so its seal has to wait too.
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
  // Every cluster closed since the disk filled is held: all the audio captured since then, give
  // or take the cluster under construction at either end.
  const double nuevo_ms = static_cast<double>(lleno.back().capturado - antes.capturado);
  EXPECT_NEAR(static_cast<double>(lleno.back().retenido), nuevo_ms, 1000.0);
  EXPECT_GE(lleno.back().retenido, 10000u);
  EXPECT_TRUE(c.vistos("hueco").empty());
  EXPECT_TRUE(c.vistos("aviso").empty());
  EXPECT_TRUE(c.vistos("fallo").empty());
  EXPECT_TRUE(c.vistos("trozo").empty());

  // Stopping now would strand the held audio: refused, and the recording goes on.
  auto r = c.pedir("parar");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ok"], false);
  EXPECT_EQ((*r)["error"], "audio esperando sitio en el disco");
  EXPECT_EQ(foto(c).sellado, antes.sellado);

  ASSERT_TRUE(volumen.crecer(96));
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
  const auto trozos = c.vistos("trozo");
  ASSERT_FALSE(trozos.empty());
  std::printf("primer trozo: %s\n", trozos.front().dump().c_str());
  EXPECT_EQ(trozos.front()["indice"], 0);
  // Every held frame went into the chunk that was open when the disk filled.
  EXPECT_GE(trozos.front()["ms"].get<std::uint64_t>(), lleno.back().capturado - 1000);

  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(parar(g, c));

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
    auto lecturas = lecturas_de(codigo[canal]);
    // A word that began while the input was still priming (the first 100 ms are silence) is read
    // late: its position says where the recording started, not where the code was.
    if (!lecturas.empty() && lecturas.front().ms < 150) lecturas.erase(lecturas.begin());
    const auto cont = continuidad(lecturas);
    std::printf("[%s] %zu segundos, separación %.2f..%.2f ms\n", canal, lecturas.size(), cont.minimo_ms,
                cont.maximo_ms);
    EXPECT_TRUE(cont.consecutivos) << canal << ": " << codigo[canal].dump();
    EXPECT_GE(lecturas.size() + 2, tramas * 20 / 1000) << canal;
    EXPECT_GE(cont.minimo_ms, 1000.0 - kSeparacionToleranciaMs) << canal;
    EXPECT_LE(cont.maximo_ms, 1000.0 + kSeparacionToleranciaMs) << canal;
  }
}

}  // namespace
