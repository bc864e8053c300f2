/*
 * Exercises a bounded queue from both ends: an offer reports taken, full or closed, lines come out
 * in order, and destroying one end is how the other learns of the close.
 */
#include "control/cola.h"

#include <gtest/gtest.h>

#include <thread>

#include "comun/hilo_unido.h"

namespace control {
namespace {

LineaCompartida linea(int i) { return std::make_shared<const std::string>(std::to_string(i) + "\n"); }

TEST(Cola, LlenaConSuCapacidadYCerradaSinReceptor) {
  auto [emisor, receptor] = crear_cola();
  for (std::size_t i = 0; i < kCapacidadCola; ++i) ASSERT_EQ(emisor.ofrecer(linea(static_cast<int>(i))), Oferta::Tomada);
  EXPECT_EQ(emisor.ofrecer(linea(-1)), Oferta::Llena);
  EXPECT_EQ(*receptor.tomar(), "0\n");  // one slot free again
  EXPECT_EQ(emisor.ofrecer(linea(-2)), Oferta::Tomada);
  { auto ido = std::move(receptor); }
  // The queue was full again by now, yet with the receiver gone the answer is Cerrada, not Llena.
  EXPECT_EQ(emisor.ofrecer(linea(-3)), Oferta::Cerrada);
}

TEST(Cola, ElReceptorVaciaLaColaYLuegoVeElCierre) {
  auto [emisor, receptor] = crear_cola(4);
  constexpr int kLineas = 20000;
  std::vector<std::string> tomadas;
  comun::HiloUnido escritor([&, r = std::move(receptor)]() mutable {
    while (auto l = r.tomar()) tomadas.push_back(*l);
  });
  for (int i = 0; i < kLineas; ++i)
    while (emisor.ofrecer(linea(i)) == Oferta::Llena) std::this_thread::yield();
  { auto cerrado = std::move(emisor); }
  // The emitter has to be gone before this join, or the reader's loop would not end; after it,
  // tomadas needs no lock.
  escritor.join();
  ASSERT_EQ(tomadas.size(), static_cast<std::size_t>(kLineas));
  for (int i = 0; i < kLineas; ++i) ASSERT_EQ(tomadas[i], std::to_string(i) + "\n");
}

}  // namespace
}  // namespace control
