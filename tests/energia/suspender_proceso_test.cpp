// "suspender" on real processes, with the system "kill" and with a stand-in that only records.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "apoyo/proceso.h"

namespace {

using namespace std::chrono_literals;

std::string path_con(const std::string& delante) { return delante + ":" + std::getenv("PATH"); }

TEST(Suspender, ParaYContinuaUnProcesoDeVerdad) {
  apoyo::Hijo dormido = apoyo::lanzar({"sleep", "60"});
  for (int i = 0; i < 500 && apoyo::estado_de(dormido.pid) != 'S'; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(apoyo::estado_de(dormido.pid), 'S');

  // Generous: the stop must be seen at some point of a 3 s wait, even on a loaded machine.
  apoyo::Hijo sonda = apoyo::lanzar({apoyo::kPrograma, "suspender", "--pid", std::to_string(dormido.pid), "--ms", "3000"});
  bool visto_parado = false;
  for (int i = 0; i < 300 && !visto_parado; ++i) {
    visto_parado = apoyo::estado_de(dormido.pid) == 'T';
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(visto_parado);
  const int estado = sonda.esperar();
  ASSERT_TRUE(WIFEXITED(estado));
  EXPECT_EQ(WEXITSTATUS(estado), 0);
  EXPECT_NE(apoyo::estado_de(dormido.pid), 'T');
}

class SenalDuranteLaEspera : public ::testing::TestWithParam<int> {};

// An interrupt or a termination while the target is stopped: the target continues at once, and
// the probe then ends by that signal.
TEST_P(SenalDuranteLaEspera, ElProcesoSiempreContinua) {
  apoyo::Hijo dormido = apoyo::lanzar({"sleep", "60"});
  for (int i = 0; i < 500 && apoyo::estado_de(dormido.pid) != 'S'; ++i) std::this_thread::sleep_for(10ms);
  apoyo::Hijo sonda =
      apoyo::lanzar({apoyo::kPrograma, "suspender", "--pid", std::to_string(dormido.pid), "--ms", "600000"});
  for (int i = 0; i < 1000 && apoyo::estado_de(dormido.pid) != 'T'; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(apoyo::estado_de(dormido.pid), 'T');
  ASSERT_EQ(::kill(sonda.pid, GetParam()), 0);
  const int estado = sonda.esperar();
  EXPECT_TRUE(WIFSIGNALED(estado) && WTERMSIG(estado) == GetParam()) << estado;
  for (int i = 0; i < 500 && apoyo::estado_de(dormido.pid) == 'T'; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_NE(apoyo::estado_de(dormido.pid), 'T');
}

INSTANTIATE_TEST_SUITE_P(Suspender, SenalDuranteLaEspera, ::testing::Values(SIGINT, SIGTERM, SIGHUP));

// Its own process id would stop it for good: refused, nothing stopped.
TEST(Suspender, SuPropioPidSeRechaza) {
  const auto s = apoyo::ejecutar({"sh", "-c", "exec \"$0\" suspender --pid $$ --ms 0", apoyo::kPrograma});
  EXPECT_EQ(s.estado, 2);
  EXPECT_NE(s.error.find("es este mismo proceso"), std::string::npos) << s.error;
}

TEST(Suspender, ProcesoInexistenteTerminaBien) {
  // Above any pid_max, so no such process: "kill" fails on its own and that is not our error.
  const auto s = apoyo::kesp({"suspender", "--pid", "2147483647"});
  EXPECT_EQ(s.estado, 0);
  EXPECT_EQ(s.salida, "");
}

TEST(Suspender, SinKillEnElPath) {
  apoyo::CarpetaTemporal vacia;
  const auto s = apoyo::kesp({"suspender", "--pid", "1"}, {{{"PATH", vacia.ruta}}});
  EXPECT_EQ(s.estado, 2);
  EXPECT_EQ(s.error, "kesp-captura: No such file or directory\n");
}

TEST(Suspender, PidsPeligrososNuncaLleganAKill) {
  apoyo::CarpetaTemporal c;
  const std::string marca = c.ruta + "/llamado";
  apoyo::escribir_archivo(c.ruta + "/kill", "#!/bin/sh\necho \"$@\" >> " + marca + "\n");
  chmod((c.ruta + "/kill").c_str(), 0755);

  for (const char* pid : {"0", "2147483648", "4294967295"}) {
    const auto s = apoyo::kesp({"suspender", "--pid", pid}, {{{"PATH", path_con(c.ruta)}}});
    EXPECT_EQ(s.estado, 2) << pid;
    EXPECT_FALSE(std::filesystem::exists(marca)) << pid;
  }
  // The stand-in is really the one found: a harmless pid reaches it with both signals.
  const auto s = apoyo::kesp({"suspender", "--pid", "2147483647"}, {{{"PATH", path_con(c.ruta)}}});
  EXPECT_EQ(s.estado, 0);
  EXPECT_EQ(apoyo::leer_archivo(marca), "-STOP 2147483647\n-CONT 2147483647\n");
}

}  // namespace
