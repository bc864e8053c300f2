// The small macOS halves, run against the simulated system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "comun/fd.h"
#include "disco/sincronizar.h"
#include "energia/esperar_senal.h"
#include "fuentes/linaje.h"
#include "macos/simulado/simulado.h"
#include "motor/recursos.h"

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
