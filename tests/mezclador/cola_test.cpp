#include "mezclador/cola.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <iostream>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace mezclador {
namespace {

// The queue against a plain deque that keeps the newest `tope`, through every circle's end, the
// moves to larger circles, overruns, drops, takes, emptying and new limits.
TEST(Cola, BehavesAsADequeKeepingTheNewest) {
  struct Caso {
    std::size_t tope, bloque_maximo, tope_nuevo;
  };
  const Caso casos[] = {
      {40, 60, 25},           // one small circle, blocks larger than the queue
      {30000, 5000, 50000},   // circles of 16384 and 32768, then the last one; then new storage
      {100000, 40000, 1000},  // large blocks: jumps over circles
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.tope);
    Cola cola(c.tope);
    std::size_t tope = c.tope;
    std::deque<float> d;
    std::mt19937 azar(7);
    float siguiente = 0;
    for (int ronda = 0; ronda < 4000; ++ronda) {
      const std::size_t n = azar() % (c.bloque_maximo + 1);
      const unsigned op = azar() % 100;
      if (op < 50) {
        std::vector<float> b(n);
        for (float& x : b) x = siguiente++;
        cola.empujar(b);
        d.insert(d.end(), b.begin(), b.end());
        while (d.size() > tope) d.pop_front();
      } else if (op < 65) {
        const std::size_t m = std::min(n, d.size());
        ASSERT_EQ(cola.descartar(n), m);
        d.erase(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(m));
      } else if (op < 97) {
        std::vector<float> fuera(n / 2);
        const bool hay = fuera.size() <= d.size();
        ASSERT_EQ(cola.sacar(fuera), hay);
        if (hay) {
          ASSERT_TRUE(std::equal(fuera.begin(), fuera.end(), d.begin()));
          d.erase(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(fuera.size()));
        }
      } else if (op < 99) {
        cola.vaciar();
        d.clear();
      } else {
        tope = tope == c.tope ? c.tope_nuevo : c.tope;
        cola.abrir(tope);
        d.clear();
      }
      ASSERT_EQ(cola.pendientes(), d.size()) << "round " << ronda;
    }
    std::vector<float> resto(d.size());
    ASSERT_TRUE(cola.sacar(resto));
    EXPECT_TRUE(std::equal(resto.begin(), resto.end(), d.begin()));
    EXPECT_LE(cola.tocado(), cola.reservado());
  }
}

// A steady flow in blocks that do not divide the circle: every sample comes out once, in order,
// round after round across the circle's end.
TEST(Cola, KeepsTheOrderAcrossTheCirclesEnd) {
  struct Caso {
    std::size_t tope, entra, sale;
  };
  const Caso casos[] = {{40, 7, 7}, {5000, 441, 441}, {240000, 1920, 960}, {240000, 4410, 4410}};
  for (const Caso& c : casos) {
    SCOPED_TRACE(testing::Message() << c.tope << " " << c.entra << " " << c.sale);
    Cola cola(c.tope);
    std::vector<float> b(c.entra), fuera(c.sale);
    float siguiente = 0, esperado = 0;
    for (int ronda = 0; ronda < 3000; ++ronda) {
      for (float& x : b) x = siguiente++;
      cola.empujar(b);
      while (cola.sacar(fuera)) {
        for (const float x : fuera) ASSERT_EQ(x, esperado++);
      }
    }
    EXPECT_EQ(esperado + float(cola.pendientes()), siguiente);
  }
}

// One thread pushes a numbered sequence as fast as it can, with pauses and new streams; another
// takes, drops, empties and stalls. Whatever the consumer gets continues what it got before:
// consecutive within a take, and across takes the same or a jump forward (a drop, an overrun or
// an emptying), never backward, never a mix, never older than the newest samples kept. Run under
// ThreadSanitizer as well.
struct Estres {
  const char* nombre;
  std::size_t topes[3];  // a new stream takes the next one, cyclically
  unsigned abrir_por_mil;  // pushes followed by a new stream, per thousand
  bool creciente;  // each new stream's limit is one more than any before: new storage each time
};

void estresar(const Estres& c) {
  SCOPED_TRACE(c.nombre);
  constexpr std::uint32_t kModulo = 1u << 24;  // every value below is exact as a float
  constexpr std::uint64_t kVentaja = 1u << 22;
  Cola cola(c.topes[0]);
  std::atomic<std::uint64_t> producidas{0};
  std::atomic<std::size_t> limite{c.topes[0]};  // the largest limit yet
  std::atomic<bool> fin{false};
  // The consumer's last number: the producer keeps within 2^22 of it, so that a number taken
  // modulo 2^24 tells its whole value. Only the test waits; the queue never makes it.
  std::atomic<std::uint64_t> visto{0};

  std::thread productor([&] {
    std::mt19937 azar(11);
    std::vector<float> b(8000);
    std::uint64_t k = 0;
    std::size_t abiertas = 0;
    while (!fin.load(std::memory_order_relaxed)) {
      if (k > visto.load(std::memory_order_relaxed) + kVentaja) {
        std::this_thread::yield();
        continue;
      }
      const std::size_t n = 1 + azar() % b.size();
      for (std::size_t i = 0; i < n; ++i) b[i] = float((k + i) % kModulo);
      cola.empujar(std::span(b).first(n));
      k += n;
      producidas.store(k, std::memory_order_release);
      const unsigned r = azar() % 1000;
      if (r < c.abrir_por_mil) {
        ++abiertas;
        const std::size_t tope = c.topes[abiertas % 3] + (c.creciente ? abiertas : 0);
        limite.store(std::max(limite.load(), tope));
        cola.abrir(tope);
      } else if (r < c.abrir_por_mil + 30) {
        std::this_thread::sleep_for(std::chrono::microseconds(azar() % 300));
      } else if (r < c.abrir_por_mil + 200) {
        std::this_thread::yield();
      }
    }
  });

  // Stops and joins the producer however this function leaves, a failed assertion too.
  struct Unir {
    std::atomic<bool>& fin;
    std::thread& hilo;
    ~Unir() {
      fin.store(true);
      hilo.join();
    }
  };
  std::optional<Unir> unir;
  unir.emplace(fin, productor);

  std::mt19937 azar(13);
  std::vector<float> fuera(6000);
  std::uint64_t ultima = 0;  // the last sample's number, unwrapped
  bool hubo = false;
  std::uint64_t tomadas = 0, saltos = 0;
  const auto hasta = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  for (std::uint64_t vuelta = 0; vuelta < 400000 && (vuelta < 2000 || std::chrono::steady_clock::now() < hasta);
       ++vuelta) {
    const unsigned r = azar() % 100;
    if (r < 80) {
      const std::size_t n = 1 + azar() % fuera.size();
      const std::uint64_t antes = producidas.load(std::memory_order_acquire);
      if (!cola.sacar(std::span(fuera).first(n))) continue;
      const auto primera = static_cast<std::uint32_t>(fuera[0]);
      std::uint64_t numero = primera;
      if (hubo) {
        const std::uint32_t avance = (primera - static_cast<std::uint32_t>(ultima % kModulo)) % kModulo;
        ASSERT_GE(avance, 1u) << "a sample came twice";
        ASSERT_LT(avance, kModulo / 2) << "backward: " << ultima << " then " << primera;
        numero = ultima + avance;
        if (avance != 1) ++saltos;
      }
      ASSERT_GE(numero + limite.load(), antes) << "older than the newest samples kept";
      for (std::size_t i = 1; i < n; ++i)
        ASSERT_EQ(static_cast<std::uint32_t>(fuera[i]), (primera + i) % kModulo) << "torn at " << i << " of " << n;
      ultima = numero + n - 1;
      visto.store(ultima, std::memory_order_relaxed);
      hubo = true;
      tomadas += n;
      ASSERT_LE(cola.pendientes(), limite.load());
    } else if (r < 90) {
      cola.descartar(azar() % 3000);
    } else if (r < 91) {
      cola.vaciar();
    } else if (r < 93) {
      // Stall until the producer has gone twice round the largest limit (an overrun for sure), or
      // as far ahead as it goes.
      const std::uint64_t desde = producidas.load(std::memory_order_acquire);
      const std::uint64_t meta = std::min(desde + 2 * limite.load(), ultima + kVentaja);
      while (producidas.load(std::memory_order_acquire) < meta) std::this_thread::yield();
      ASSERT_LE(cola.pendientes(), limite.load());
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(azar() % 200));
    }
  }
  unir.reset();
  EXPECT_GT(tomadas, 0u);
  EXPECT_GT(saltos, 0u);
  std::cout << c.nombre << ": taken " << tomadas << " of " << producidas.load() << ", " << saltos << " jumps\n";
}

TEST(Cola, OneProducerOneConsumerUnderStress) {
  const Estres casos[] = {
      {"overruns and circles", {3000, 20000, 70000}, 2, false},
      {"new storage on every stream", {64, 500, 3000}, 100, true},
  };
  for (const Estres& c : casos) estresar(c);
}

}  // namespace
}  // namespace mezclador
