// The small macOS halves, run against the simulated system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <utility>
#include <string>
#include <type_traits>

#include <objc/runtime.h>

#include "comun/fd.h"
#include "disco/sincronizar.h"
#include "energia/esperar_senal.h"
#include "fuentes/linaje.h"
#include "fuentes/permisos.h"
#include "macos/simulado/simulado.h"
#include "motor/recursos.h"
#include "motor/reloj.h"

namespace {

TEST(Recursos, LaMemoriaPrivadaEsLaHuellaFisica) {
  simulado::reiniciar();
  simulado::sistema().huella = 987654321;
  EXPECT_EQ(motor::memoria_privada(), 987654321u);
  const auto r = motor::leer_recursos();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->memoria_privada, 987654321u);
}

TEST(Linaje, ElPadreLoDaProcPidinfo) {
  simulado::reiniciar();
  simulado::sistema().padres = {{4000, 3999}};
  EXPECT_EQ(fuentes::padre(4000), 3999);
  EXPECT_EQ(fuentes::padre(4001), std::nullopt);  // proc_pidinfo does not return 136 bytes
  EXPECT_EQ(fuentes::padre(0), std::nullopt);
}

// The full record of another user's process is refused; its parent is known all the same.
TEST(Linaje, ElPadreDeUnProcesoDeOtroUsuarioTambienSeSabe) {
  simulado::reiniciar();
  simulado::sistema().padres = {{4000, 3999}};
  simulado::sistema().ajenos = {4000};
  EXPECT_EQ(fuentes::padre(4000), 3999);
}

// "permisos" reports the system's authorization of the microphone, a refusal included.
TEST(Permisos, ElMicrofonoEsLoQueElSistemaAutoriza) {
  const std::pair<long, std::string_view> casos[] = {
      {3, "granted"}, {2, "denied"}, {0, "notDetermined"}, {1, "restricted"}};
  for (const auto& [estado, nombre] : casos) {
    simulado::reiniciar();
    simulado::sistema().permiso_microfono = estado;
    EXPECT_EQ(fuentes::permiso_del_microfono(), nombre) << estado;
  }
}

// The executable carries what the system needs to ask the user for the microphone and the
// computer's audio; without it the system never asks and the recording is silent.
TEST(InfoPlist, LlevaLasDescripcionesDeUsoYElIdentificador) {
  std::ifstream f(std::string(KESP_FUENTES) + "/src/main/Info.plist");
  ASSERT_TRUE(f);
  const std::string t((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  for (const char* clave : {"CFBundleIdentifier", "NSMicrophoneUsageDescription", "NSAudioCaptureUsageDescription"}) {
    const auto k = t.find(std::string("<key>") + clave + "</key>");
    ASSERT_NE(k, std::string::npos) << clave;
    const auto v = t.find("<string>", k);
    ASSERT_NE(v, std::string::npos) << clave;
    EXPECT_NE(t.compare(v, 17, "<string></string>"), 0) << clave;
  }
  EXPECT_NE(t.find("<string>com.kespkesp.captura</string>"), std::string::npos);
}

// A sleep moves only the continuous tick counter: it is counted as sleep, and the engine's clock,
// which Apple's steady_clock would run through it, leaves it out.
TEST(Dormido, ElSuenoEsLoQueElRelojContinuoLlevaDeVentaja) {
  simulado::reiniciar();
  const auto antes = motor::tiempo_dormido_ms();
  ASSERT_TRUE(antes);
  simulado::sistema().dormido_ns = 30'000'000'000;
  const auto despues = motor::tiempo_dormido_ms();
  ASSERT_TRUE(despues);
  EXPECT_NEAR(static_cast<double>(*despues - *antes), 30000.0, 2.0);
  const auto quitado = std::chrono::steady_clock::now() - motor::reloj_del_sistema().ahora();
  EXPECT_NEAR(std::chrono::duration<double>(quitado).count(), 30.0, 0.5);
  simulado::reiniciar();
}

// BOOL is bool on Apple silicon and signed char on Intel Macs, and the stand-in follows.
TEST(Objc, BoolEsElDeLaArquitectura) {
#if defined(__x86_64__) || defined(__i386__)
  EXPECT_TRUE((std::is_same_v<BOOL, signed char>));
#else
  EXPECT_TRUE((std::is_same_v<BOOL, bool>));
#endif
}

// A volume that refuses the full sync is synced as far as it allows, with fsync: this system
// knows no F_FULLFSYNC and answers EINVAL, as such a volume does.
TEST(Sincronizar, UnVolumenQueRechazaLaSincronizacionCompletaSeSincronizaConFsync) {
  char ruta[] = "/tmp/kesp-sincronizar-XXXXXX";
  const comun::Fd fd(::mkstemp(ruta));
  ASSERT_TRUE(fd);
  ::unlink(ruta);
  ASSERT_EQ(::write(fd.get(), "abc", 3), 3);
  EXPECT_TRUE(disco::sincronizar(fd.get()));
}

TEST(Sincronizar, CualquierOtroErrorSeDevuelve) {
  const auto r = disco::sincronizar(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().codigo, EBADF);
}

}  // namespace

namespace {

// Darwin has no sigtimedwait; the macOS half looks at the pending set instead.
TEST(EsperarSenal, UnaSenalPendienteTerminaLaEsperaYSeToma) {
  sigset_t senales, antes;
  sigemptyset(&senales);
  sigaddset(&senales, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &senales, &antes);
  EXPECT_EQ(energia::so::esperar_senal(30, senales), 0);
  pthread_kill(pthread_self(), SIGUSR1);
  EXPECT_EQ(energia::so::esperar_senal(60'000, senales), SIGUSR1);
  sigset_t pendientes;
  sigpending(&pendientes);
  EXPECT_EQ(sigismember(&pendientes, SIGUSR1), 0);  // taken, not left pending
  pthread_sigmask(SIG_SETMASK, &antes, nullptr);
}

}  // namespace
