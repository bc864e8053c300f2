// Starting the shell again: a thread that cannot start to wait for it does not end the recording.
#include "motor/relanzar.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "apoyo/fallos.h"

namespace motor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Children of this process: all of them, or only those left as zombies.
int hijos(bool solo_zombis) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream f(e.path() / "stat");
    std::string linea;
    if (!std::getline(f, linea)) continue;
    const auto cierre = linea.rfind(')');
    if (cierre == std::string::npos) continue;
    char estado = 0;
    long padre = 0;
    if (std::sscanf(linea.c_str() + cierre + 1, " %c %ld", &estado, &padre) == 2 && padre == ::getpid() &&
        (estado == 'Z' || !solo_zombis))
      ++n;
  }
  return n;
}

int zombis() { return hijos(true); }

TEST(Relanzar, SinHiloParaEsperarlaLaCarcasaArrancaYSeRecogeDespues) {
  apoyo::fallos::Quitar quitar;
  ASSERT_EQ(zombis(), 0);
  apoyo::fallos::hilos_fallidos(1);
  EXPECT_TRUE(relanzar({"true"}));
  for (int i = 0; i < 500 && zombis() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(zombis(), 1);  // it ran and ended, with nobody to wait for it yet

  EXPECT_TRUE(relanzar({"true"}));  // the next relaunch reaps it, and its own thread the new child
  // No child at all, running or not: counting only zombies could catch the moment between the old
  // one reaped and the new one ended.
  for (int i = 0; i < 500 && hijos(false) > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(hijos(false), 0);
}

}  // namespace
}  // namespace motor
