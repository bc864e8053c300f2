// Which processes an exclusion leaves out: the process, its descendants within 16 ids, no more.
#include "fuentes/linaje.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

namespace fuentes {
namespace {

// A chain 1000 → 1001 → … → 1030, each the parent of the next; 1000's parent is init.
std::optional<std::int32_t> cadena(std::int32_t pid) {
  if (pid == 1000) return 1;
  if (pid > 1000 && pid <= 1030) return pid - 1;
  return std::nullopt;
}

struct Caso {
  const char* nombre;
  std::int32_t pid;
  std::vector<std::int32_t> excluidos;
  bool esperado;
};

class Linaje : public ::testing::TestWithParam<Caso> {};

TEST_P(Linaje, DecideComoSeEspera) {
  const Caso& c = GetParam();
  EXPECT_EQ(excluido(c.pid, c.excluidos, cadena), c.esperado);
}

INSTANTIATE_TEST_SUITE_P(
    Casos, Linaje,
    ::testing::Values(Caso{"ElMismo", 1005, {1005}, true}, Caso{"UnHijo", 1006, {1005}, true},
                      Caso{"ElSegundoExcluido", 1006, {77, 1005}, true},
                      Caso{"QuinceGeneracionesAbajo", 1020, {1005}, true},
                      Caso{"DieciseisGeneracionesAbajo", 1021, {1005}, false},
                      Caso{"ElPadreNoEsDelHijo", 1004, {1005}, false},
                      Caso{"PadreDesconocido", 2000, {1005}, false}, Caso{"NadaExcluido", 1006, {}, false},
                      Caso{"ElInitNoSeRecorre", 1000, {1}, false}),
    [](const auto& i) { return std::string(i.param.nombre); });

TEST(Linaje, UnProcesoQueEsSuPropioPadreNoDaVueltas) {
  int llamadas = 0;
  const PadreDe bucle = [&](std::int32_t pid) -> std::optional<std::int32_t> {
    ++llamadas;
    return pid;
  };
  EXPECT_FALSE(excluido(50, std::vector<std::int32_t>{7}, bucle));
  EXPECT_EQ(llamadas, 1);
}

TEST(Linaje, ElSistemaDiceElPadreDeUnHijoYDeUnNieto) {
  EXPECT_EQ(padre(::getpid()), ::getppid());
  EXPECT_FALSE(padre(0));
  EXPECT_FALSE(padre(-3));

  // A grandchild of this process, found through the system's answers alone. Two pipes: the
  // grandchild waiting on the one that carries its pid could swallow part of it.
  int pid_del_nieto[2], seguir[2];
  ASSERT_EQ(::pipe(pid_del_nieto), 0);
  ASSERT_EQ(::pipe(seguir), 0);
  const pid_t hijo = ::fork();
  ASSERT_GE(hijo, 0);
  if (hijo == 0) {
    const pid_t nieto = ::fork();
    if (nieto == 0) {
      char c;
      (void)!::read(seguir[0], &c, 1);  // wait until the parent has looked
      ::_exit(0);
    }
    (void)!::write(pid_del_nieto[1], &nieto, sizeof nieto);
    ::waitpid(nieto, nullptr, 0);
    ::_exit(0);
  }
  pid_t nieto = 0;
  ASSERT_EQ(::read(pid_del_nieto[0], &nieto, sizeof nieto), static_cast<ssize_t>(sizeof nieto));
  EXPECT_EQ(padre(nieto), hijo);
  const std::int32_t yo = ::getpid();
  EXPECT_TRUE(excluido(nieto, std::span(&yo, 1), padre));
  const std::int32_t otro = hijo + 100000;
  EXPECT_FALSE(excluido(nieto, std::span(&otro, 1), padre));
  const char c = 0;
  (void)!::write(seguir[1], &c, 1);
  ::waitpid(hijo, nullptr, 0);
  for (const int fd : {pid_del_nieto[0], pid_del_nieto[1], seguir[0], seguir[1]}) ::close(fd);
}

// A process id outlives its process: the start tells a later process with the same id apart.
TEST(Linaje, ElSistemaDiceCuandoEmpezoCadaProceso) {
  const auto yo = inicio(::getpid());
  ASSERT_TRUE(yo);
  EXPECT_EQ(inicio(::getpid()), yo);
  const auto raiz = inicio(1);
  ASSERT_TRUE(raiz);
  EXPECT_LE(*raiz, *yo);
  const pid_t hijo = ::fork();
  ASSERT_GE(hijo, 0);
  if (hijo == 0) {
    ::usleep(20000);  // a clock tick or two later than this process
    ::_exit(0);
  }
  const auto suyo = inicio(hijo);
  ::waitpid(hijo, nullptr, 0);
  ASSERT_TRUE(suyo);
  EXPECT_GE(*suyo, *yo);
  EXPECT_FALSE(inicio(hijo));  // reaped: no such process any more
  EXPECT_FALSE(inicio(0));
}

}  // namespace
}  // namespace fuentes
