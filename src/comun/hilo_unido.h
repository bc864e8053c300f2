// A thread that asks its body to stop and joins it when it goes: what the standard's joining
// thread gives, which Apple's libc++ keeps behind an experimental flag (its stop token too).
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

namespace comun {

// What the body of a HiloUnido looks at to know it should end.
class Parada {
 public:
  explicit Parada(const std::atomic<bool>& pedida) : pedida_(&pedida) {}
  bool pedida() const { return pedida_->load(std::memory_order_acquire); }

 private:
  const std::atomic<bool>* pedida_;
};

class HiloUnido {
 public:
  HiloUnido() = default;
  // Runs `f()`, or `f(Parada)` when it takes one.
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, HiloUnido>)
  explicit HiloUnido(F&& f) : pedida_(std::make_unique<std::atomic<bool>>(false)) {
    if constexpr (std::is_invocable_v<F&, Parada>)
      hilo_ = std::thread([g = std::forward<F>(f), p = Parada(*pedida_)]() mutable { g(p); });
    else
      hilo_ = std::thread(std::forward<F>(f));
  }
  HiloUnido(HiloUnido&&) noexcept = default;
  HiloUnido& operator=(HiloUnido&& o) noexcept {
    if (this != &o) {
      terminar();
      hilo_ = std::move(o.hilo_);
      pedida_ = std::move(o.pedida_);
    }
    return *this;
  }
  HiloUnido(const HiloUnido&) = delete;
  HiloUnido& operator=(const HiloUnido&) = delete;
  ~HiloUnido() { terminar(); }

  void pedir_parada() {
    if (pedida_) pedida_->store(true, std::memory_order_release);
  }
  bool joinable() const { return hilo_.joinable(); }
  void join() { hilo_.join(); }

 private:
  void terminar() {
    if (!hilo_.joinable()) return;
    pedir_parada();
    hilo_.join();
  }

  std::thread hilo_;
  std::unique_ptr<std::atomic<bool>> pedida_;  // on the heap: the body keeps its address across moves
};

}  // namespace comun
