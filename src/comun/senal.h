// A word one thread sleeps on until another changes it. Unlike std::atomic::wait, it never spins
// or yields before sleeping: with fifty connection writers woken by every event, those spins were
// thousands of sched_yield calls a second competing with the engine for the processors. A waker
// makes a system call only when somebody sleeps.
#pragma once

#include <atomic>
#include <cstdint>

namespace comun {

class Senal {
 public:
  // The current value, to be passed to `esperar` after checking the condition it guards.
  std::uint32_t leer() const { return valor_.load(std::memory_order_seq_cst); }

  // Sleeps while the value is still `visto`. May return early; callers check again.
  void esperar(std::uint32_t visto);

  // Changes the value, then wakes one sleeper / every sleeper.
  void avisar_uno();
  void avisar_todos();

 private:
  // The platform half: sleep while `valor_` holds `visto`; wake one sleeper, or all of them.
  void dormir(std::uint32_t visto);
  void despertar(bool todos);

  std::atomic<std::uint32_t> valor_{0};
  std::atomic<std::uint32_t> durmiendo_{0};
};

}  // namespace comun
