// The event loop libpulse runs on: descriptors, clock events on both of libpulse's clocks,
// deferred events, freeing from inside a callback, and the wake-up when another thread changes
// an event while the loop sleeps.
#include "fuentes/eventos-linux.h"

#include <gtest/gtest.h>
#include <pulse/context.h>
#include <pulse/rtclock.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace fuentes::captura::pulse {
namespace {

using namespace std::chrono_literals;
using Reloj = std::chrono::steady_clock;

// Each test gets a fresh loop. Callback results live in plain fields that the test reads with the
// loop's lock held, so waits go through `esperar`; the `Lectura` tests use atomics instead.
struct EventosPulse : ::testing::Test {
  void SetUp() override {
    bucle = BucleDeEventos::arrancar("prueba-eventos");
    ASSERT_NE(bucle, nullptr);
    api = bucle->api();
  }
  // Waits, the lock held, until `hecho` or 5 s.
  template <class F>
  bool esperar(F hecho) {
    const auto limite = Reloj::now() + 5s;
    // A wake-up says that something changed, not what, so the condition is tested again after each
    // one. On a time-out it is tested a last time, in case it came true right at the deadline.
    while (!hecho())
      if (!bucle->esperar_hasta(limite)) return hecho();
    return true;
  }
  // Starts the loop again, with a pause.
  void con_pausa(std::chrono::microseconds pausa) {
    // The new loop starts before the assignment destroys the old one, which leaves the old `api`
    // pointer dangling; hence the fetch below. Call it before creating events or taking the lock,
    // since both belong to the loop being replaced.
    bucle = BucleDeEventos::arrancar("prueba-pausa", pausa);
    ASSERT_NE(bucle, nullptr);
    api = bucle->api();
  }
  // The fixture outlives the test body's locals, so an event whose user data or descriptor is a
  // local must be freed, or the loop reset, before the body ends.
  std::unique_ptr<BucleDeEventos> bucle;
  pa_mainloop_api* api = nullptr;
};

struct Tubo {
  // Non-blocking, so a callback can read until the pipe is empty without stalling the loop's
  // thread.
  Tubo() { EXPECT_EQ(::pipe2(fd.data(), O_CLOEXEC | O_NONBLOCK), 0); }
  ~Tubo() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  std::array<int, 2> fd{-1, -1};
};

TEST_F(EventosPulse, UnDescriptorListoSeAtiendeEnElHiloDelBucleAunqueSeAnadaMientrasDuerme) {
  struct Visto {
    BucleDeEventos* bucle;
    std::thread::id hilo;
    int flags = 0;
    int veces = 0;
  } visto{bucle.get(), {}};
  Tubo tubo;
  std::this_thread::sleep_for(50ms);  // the loop is asleep with nothing to watch
  std::unique_lock l(*bucle);
  // The callbacks are C function pointers, so the lambda captures nothing and reaches its state
  // through the user pointer.
  pa_io_event* e = api->io_new(
      api, tubo.fd[0], PA_IO_EVENT_INPUT,
      [](pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t f, void* u) {
        auto* v = static_cast<Visto*>(u);
        char c;
        // Empties the pipe: a byte left behind would keep the descriptor ready and bring further
        // calls, spoiling the exact counts below.
        while (::read(fd, &c, 1) == 1) {
        }
        v->hilo = std::this_thread::get_id();
        v->flags = f;
        ++v->veces;
        v->bucle->avisar();
      },
      &visto);
  ASSERT_EQ(::write(tubo.fd[1], "x", 1), 1);
  ASSERT_TRUE(esperar([&] { return visto.veces > 0; }));
  EXPECT_NE(visto.hilo, std::this_thread::get_id());
  EXPECT_TRUE(visto.flags & PA_IO_EVENT_INPUT);

  // Disabled, it is not called; enabled again, it is.
  api->io_enable(e, PA_IO_EVENT_NULL);
  // This byte stays unread while the event is disabled, so enabling it again is enough to bring
  // the second call, with no further write.
  ASSERT_EQ(::write(tubo.fd[1], "y", 1), 1);
  // With the lock released, the loop is free to run for 100 ms, time enough for a wrong call to
  // show up in the count.
  l.unlock();
  std::this_thread::sleep_for(100ms);
  l.lock();
  EXPECT_EQ(visto.veces, 1);
  api->io_enable(e, PA_IO_EVENT_INPUT);
  EXPECT_TRUE(esperar([&] { return visto.veces == 2; }));
  api->io_free(e);
}

struct Disparo {
  BucleDeEventos* bucle;
  // Taken inside the callback, so the delay in waking the test's thread does not count.
  Reloj::time_point cuando{};
  timeval tv{};
  int veces = 0;
};

// 150 ms from now on the wall clock.
timeval en_150_ms() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tv.tv_usec += 150'000;
  // Carries into the seconds: 900,000 + 150,000 = 1,050,000 µs becomes 50,000 µs and one second
  // more.
  if (tv.tv_usec >= 1'000'000) {
    tv.tv_usec -= 1'000'000;
    ++tv.tv_sec;
  }
  return tv;
}

void al_vencer(pa_mainloop_api*, pa_time_event*, const timeval* tv, void* u) {
  auto* d = static_cast<Disparo*>(u);
  d->cuando = Reloj::now();
  d->tv = *tv;
  ++d->veces;
  d->bucle->avisar();
}

TEST_F(EventosPulse, UnaHoraDeRelojDeParedVenceASuTiempoUnaVez) {
  Disparo d{bucle.get()};
  std::unique_lock l(*bucle);
  const timeval tv = en_150_ms();
  const auto inicio = Reloj::now();
  pa_time_event* e = api->time_new(api, &tv, al_vencer, &d);
  ASSERT_TRUE(esperar([&] { return d.veces > 0; }));
  // The 30 ms of slack cover the wall-clock time being read slightly before `inicio`, and small
  // differences between the two clocks.
  EXPECT_GE(d.cuando - inicio, 120ms);
  // The callback must be handed the time that was asked for, not the moment it ran.
  EXPECT_EQ(d.tv.tv_sec, tv.tv_sec);
  EXPECT_EQ(d.tv.tv_usec, tv.tv_usec);
  l.unlock();
  std::this_thread::sleep_for(100ms);
  l.lock();
  EXPECT_EQ(d.veces, 1);
  api->time_free(e);
}

// libpulse's own timers (those of every request) are on the monotonic clock.
TEST_F(EventosPulse, LasHorasDeLibpulseEnRelojMonotonoVencenASuTiempo) {
  Disparo d{bucle.get()}, nunca{bucle.get()};
  std::unique_lock l(*bucle);
  pa_context* ctx = pa_context_new(api, "prueba");
  ASSERT_NE(ctx, nullptr);
  const auto inicio = Reloj::now();
  // These times are in microseconds: 150 ms for the first event and a minute for the other, which
  // must stay silent throughout. The context is never connected; it is there because these
  // functions take one.
  pa_time_event* e = pa_context_rttime_new(ctx, pa_rtclock_now() + 150'000, al_vencer, &d);
  pa_time_event* lejos = pa_context_rttime_new(ctx, pa_rtclock_now() + 60'000'000, al_vencer, &nunca);
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(esperar([&] { return d.veces > 0; }));
  // A monotonic time mistaken for a wall-clock one would lie far in the past and fire at once,
  // which this lower bound catches.
  EXPECT_GE(d.cuando - inicio, 120ms);
  EXPECT_LT(d.cuando - inicio, 3s);
  EXPECT_EQ(nunca.veces, 0);

  // Moved back to the near future, it fires again.
  pa_context_rttime_restart(ctx, e, pa_rtclock_now() + 50'000);
  EXPECT_TRUE(esperar([&] { return d.veces == 2; }));
  EXPECT_EQ(nunca.veces, 0);
  api->time_free(e);
  api->time_free(lejos);
  pa_context_unref(ctx);
}

TEST_F(EventosPulse, UnDiferidoCorreCadaVueltaHastaQueSeApagaYPuedeLiberarseASiMismo) {
  struct Cuenta {
    BucleDeEventos* bucle;
    pa_mainloop_api* api;
    int veces = 0;
    int destruido = 0;
  } cuenta{bucle.get(), api};
  std::unique_lock l(*bucle);
  pa_defer_event* e = api->defer_new(
      api,
      [](pa_mainloop_api* a, pa_defer_event* e, void* u) {
        auto* c = static_cast<Cuenta*>(u);
        // The fifth run frees the very event being dispatched, so the loop has to cope with its
        // disappearance once the callback returns.
        if (++c->veces == 5) {
          a->defer_free(e);
          c->bucle->avisar();
        }
      },
      &cuenta);
  api->defer_set_destroy(e, [](pa_mainloop_api*, pa_defer_event*, void* u) { ++static_cast<Cuenta*>(u)->destruido; });
  ASSERT_TRUE(esperar([&] { return cuenta.veces >= 5; }));
  l.unlock();
  std::this_thread::sleep_for(50ms);
  l.lock();
  // Exactly five after another 50 ms: a freed event does not run again, and its destroy callback
  // is called once.
  EXPECT_EQ(cuenta.veces, 5);
  EXPECT_EQ(cuenta.destruido, 1);
}

TEST_F(EventosPulse, LoQueQuedaAlDestruirloOyeQueSeDestruye) {
  int destruidos = 0;
  Tubo tubo;
  {
    std::lock_guard l(*bucle);
    pa_io_event* io = api->io_new(api, tubo.fd[0], PA_IO_EVENT_INPUT, [](auto...) {}, &destruidos);
    api->io_set_destroy(io, [](pa_mainloop_api*, pa_io_event*, void* u) { ++*static_cast<int*>(u); });
    pa_defer_event* d = api->defer_new(api, [](auto...) {}, &destruidos);
    // Disabled rather than freed, so it still exists when the loop goes and must be told as well.
    api->defer_enable(d, 0);
    api->defer_set_destroy(d, [](pa_mainloop_api*, pa_defer_event*, void* u) { ++*static_cast<int*>(u); });
    pa_time_event* t = api->time_new(api, nullptr, [](auto...) {}, &destruidos);
    api->time_set_destroy(t, [](pa_mainloop_api*, pa_time_event*, void* u) { ++*static_cast<int*>(u); });
  }
  // The block above has already released the lock, which belongs to the loop destroyed here. The
  // three events share one counter, hence the 3 expected.
  bucle.reset();
  EXPECT_EQ(destruidos, 3);
}

TEST_F(EventosPulse, EsperarSinAvisoVenceALaHora) {
  std::unique_lock l(*bucle);
  const auto inicio = Reloj::now();
  // False means the deadline passed without a call to `avisar`.
  EXPECT_FALSE(bucle->esperar_hasta(inicio + 80ms));
  EXPECT_GE(Reloj::now() - inicio, 80ms);
}

// Reads everything a pipe holds; counts the bytes and the calls.
struct Lectura {
  // Null when no thread waits on the loop; the test then polls the counters.
  BucleDeEventos* bucle = nullptr;
  bool de_uno_en_uno = false;  // like libpulse on a socket: one packet per call
  std::atomic<int> veces{0};
  std::atomic<int> bytes{0};

  static void leer(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* u) {
    auto* l = static_cast<Lectura*>(u);
    char c[64];
    // Taking one byte leaves the rest in the pipe, so the descriptor is still ready after the
    // call.
    const std::size_t cuanto = l->de_uno_en_uno ? 1 : sizeof c;
    for (ssize_t n; (n = ::read(fd, c, cuanto)) > 0;) {
      l->bytes += static_cast<int>(n);
      if (l->de_uno_en_uno) break;
    }
    // Raised after `bytes`, so whoever sees the new call count also sees the bytes it read.
    ++l->veces;
    if (l->bucle) l->bucle->avisar();
  }
};

// Polls the atomics without the lock instead of using `esperar`, because a thread waiting on the
// loop ends a pause and would upset what these tests measure.
bool llega(const std::atomic<int>& n, int cuanto) {
  for (const auto limite = Reloj::now() + 5s; n < cuanto && Reloj::now() < limite;) std::this_thread::sleep_for(1ms);
  return n >= cuanto;
}

TEST_F(EventosPulse, ConPausaLoQueLlegaSeAtiendeJuntoSinPerderNada) {
  ASSERT_NO_FATAL_FAILURE(con_pausa(50ms));
  Lectura lectura;
  Tubo tubo;
  pa_io_event* e = nullptr;
  {
    std::lock_guard l(*bucle);
    e = api->io_new(api, tubo.fd[0], PA_IO_EVENT_INPUT, Lectura::leer, &lectura);
  }
  const auto inicio = Reloj::now();
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(::write(tubo.fd[1], "x", 1), 1);
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(llega(lectura.bytes, 200));
  const auto duracion = Reloj::now() - inicio;
  EXPECT_EQ(lectura.bytes, 200);
  // For example, 410 ms / 50 ms gives 8, so at most 10 calls; the 2 extra allow for the call at
  // the start and the cut-off last interval. Unpaused, there could be close to 200.
  EXPECT_LE(lectura.veces, duracion / 50ms + 2) << "served once per pause at most";
  EXPECT_GE(lectura.veces, 4) << "served all along, not only at the end";
  std::lock_guard l(*bucle);
  api->io_free(e);
}

// What a pause held back is served in full after it, even by a reader that takes one packet
// per call, instead of one packet per pause.
TEST_F(EventosPulse, TrasUnaPausaSeAtiendeTodoLoPendiente) {
  ASSERT_NO_FATAL_FAILURE(con_pausa(50ms));
  Lectura lectura;
  lectura.de_uno_en_uno = true;
  Tubo tubo;
  pa_io_event* e = nullptr;
  {
    std::lock_guard l(*bucle);
    e = api->io_new(api, tubo.fd[0], PA_IO_EVENT_INPUT, Lectura::leer, &lectura);
  }
  ASSERT_EQ(::write(tubo.fd[1], "x", 1), 1);
  ASSERT_TRUE(llega(lectura.bytes, 1));  // served: a pause begins
  const std::string paquetes(100, 'y');
  ASSERT_EQ(::write(tubo.fd[1], paquetes.data(), paquetes.size()), 100);
  const auto inicio = Reloj::now();
  // The running total: the first byte plus the 100 held back.
  ASSERT_TRUE(llega(lectura.bytes, 101));
  EXPECT_LT(Reloj::now() - inicio, 1s) << "100 packets at one per pause would take 5 s";
  std::lock_guard l(*bucle);
  api->io_free(e);
}

// A pause holds back descriptors only: clock events fire on time, and a thread that waits for
// a reply gets it at once.
TEST_F(EventosPulse, UnaPausaNoRetrasaLasHorasNiAQuienEspera) {
  // Longer than all the timed checks below together (500 ms asleep, then under 1500 ms), so the
  // pause cannot simply run out and make them pass.
  ASSERT_NO_FATAL_FAILURE(con_pausa(3s));
  Lectura a, b{bucle.get()};
  Tubo tubo_a, tubo_b;
  pa_io_event* ea = nullptr;
  pa_io_event* eb = nullptr;
  {
    std::lock_guard l(*bucle);
    ea = api->io_new(api, tubo_a.fd[0], PA_IO_EVENT_INPUT, Lectura::leer, &a);
    eb = api->io_new(api, tubo_b.fd[0], PA_IO_EVENT_INPUT, Lectura::leer, &b);
  }
  ASSERT_EQ(::write(tubo_a.fd[1], "x", 1), 1);
  ASSERT_TRUE(llega(a.veces, 1));  // served, and nobody waits: the pause begins

  ASSERT_EQ(::write(tubo_a.fd[1], "y", 1), 1);
  Disparo d{bucle.get()};
  std::unique_lock l(*bucle);
  const timeval tv = en_150_ms();
  const auto inicio = Reloj::now();
  pa_time_event* t = api->time_new(api, &tv, al_vencer, &d);
  l.unlock();
  // Sleeps instead of calling `esperar`, which would end the pause under test.
  std::this_thread::sleep_for(500ms);
  l.lock();
  EXPECT_EQ(d.veces, 1) << "the clock event fired during the pause";
  EXPECT_LT(d.cuando - inicio, 450ms);
  EXPECT_EQ(a.veces, 1) << "the descriptor waits for the pause to end";

  const auto pedido = Reloj::now();
  ASSERT_EQ(::write(tubo_b.fd[1], "z", 1), 1);
  ASSERT_TRUE(esperar([&] { return b.veces > 0; }));
  EXPECT_LT(Reloj::now() - pedido, 1500ms) << "a waiting thread ends the pause";
  // Ending the pause also frees what it held back: "x" from before and "y" from during it make 2.
  EXPECT_EQ(a.bytes, 2);
  api->time_free(t);
  api->io_free(ea);
  api->io_free(eb);
}

// A context that cannot reach its server fails through the loop, without hanging it.
TEST_F(EventosPulse, UnContextoSinServidorFallaPorElBucle) {
  std::unique_lock l(*bucle);
  pa_context* ctx = pa_context_new(api, "prueba");
  ASSERT_NE(ctx, nullptr);
  // The callback just wakes the waiter, whose condition then reads the state from the context
  // itself.
  pa_context_set_state_callback(
      ctx, [](pa_context*, void* u) { static_cast<BucleDeEventos*>(u)->avisar(); }, bucle.get());
  // Connecting may fail at once, leaving nothing to wait for, or later through the loop; both ways
  // must end in the failed state. The flag keeps libpulse from starting a server of its own.
  if (pa_context_connect(ctx, "unix:/nonexistent/kesp-no-hay-servidor", PA_CONTEXT_NOAUTOSPAWN, nullptr) == 0) {
    EXPECT_TRUE(esperar([&] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx)); }));
  }
  EXPECT_EQ(pa_context_get_state(ctx), PA_CONTEXT_FAILED);
  // Detached first, so that letting go of the context cannot call back into the test.
  pa_context_set_state_callback(ctx, nullptr, nullptr);
  pa_context_unref(ctx);
}

}  // namespace
}  // namespace fuentes::captura::pulse
