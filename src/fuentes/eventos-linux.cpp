#include "fuentes/eventos-linux.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "comun/fd.h"
#include "comun/hilo.h"

// libpulse declares its event types and leaves them to the loop that implements them.
struct pa_io_event {
  fuentes::captura::pulse::Eventos* bucle;
  int fd;
  pa_io_event_flags_t eventos;
  pa_io_event_cb_t cb;
  void* u;
  pa_io_event_destroy_cb_t destruir = nullptr;
  bool muerto = false;
};

struct pa_time_event {
  fuentes::captura::pulse::Eventos* bucle;
  bool activo = false;
  std::int64_t cuando = 0;  // µs on the monotonic clock
  timeval tv{};             // as given, for the callback
  pa_time_event_cb_t cb = nullptr;
  void* u = nullptr;
  pa_time_event_destroy_cb_t destruir = nullptr;
  bool muerto = false;
};

struct pa_defer_event {
  fuentes::captura::pulse::Eventos* bucle;
  bool activo = true;
  pa_defer_event_cb_t cb;
  void* u;
  pa_defer_event_destroy_cb_t destruir = nullptr;
  bool muerto = false;
};

namespace fuentes::captura::pulse {

struct Eventos {
  pa_mainloop_api api{};
  std::recursive_mutex cerrojo;
  comun::Fd despertador;  // eventfd: another thread changed an event while the loop slept
  std::string nombre;
  std::thread::id hilo;
  bool durmiendo = false;  // in poll, the lock released
  // With a pause, descriptors are not watched for `pausa_us` after they were served, while no
  // thread waits for a result: what arrives meanwhile is served together, one wake-up instead of
  // one per packet. After the pause, everything ready is served (libpulse reads one packet of a
  // socket per call) before the next pause; a pause that finds nothing leaves the loop watching.
  enum class Fase { Atento, Pausa, Drenar };
  std::int64_t pausa_us = 0;
  Fase fase = Fase::Atento;
  std::int64_t servido_us = 0;  // when the pause began
  bool drenado = false;         // this drain served something
  int esperando = 0;            // threads in `esperar_hasta`
  bool parar = false;
  bool hay_muertos = false;
  // Events are freed only between turns, so a callback may free any event, its own too.
  std::vector<std::unique_ptr<pa_io_event>> ios;
  std::vector<std::unique_ptr<pa_time_event>> tiempos;
  std::vector<std::unique_ptr<pa_defer_event>> diferidos;
  // One turn's poll set; slot 0 is the wake-up. Kept between turns: no allocation per packet.
  std::vector<pollfd> sondeo;
  std::vector<pa_io_event*> sondeados;

  // The loop re-reads every event before it sleeps: a change from its own thread needs no wake-up.
  void despertar() {
    if (!durmiendo || std::this_thread::get_id() == hilo) return;
    const std::uint64_t uno = 1;
    [[maybe_unused]] const auto n = ::write(despertador.get(), &uno, sizeof uno);  // EAGAIN: already awake
  }
};

namespace {

std::int64_t monotono_us() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1'000'000 + t.tv_nsec / 1000;
}

// libpulse marks a time on the monotonic clock by setting this bit of tv_usec, which no real
// microsecond count reaches; any other time is on the wall clock.
constexpr suseconds_t kMonotono = suseconds_t{1} << 30;

std::int64_t a_monotono(const timeval& tv) {
  if (tv.tv_usec & kMonotono) return std::int64_t{tv.tv_sec} * 1'000'000 + (tv.tv_usec & ~kMonotono);
  timeval ahora{};
  gettimeofday(&ahora, nullptr);
  const std::int64_t falta = (std::int64_t{tv.tv_sec} - ahora.tv_sec) * 1'000'000 + (tv.tv_usec - ahora.tv_usec);
  return monotono_us() + falta;
}

Eventos* de(pa_mainloop_api* a) { return static_cast<Eventos*>(a->userdata); }

pa_io_event* io_new(pa_mainloop_api* a, int fd, pa_io_event_flags_t eventos, pa_io_event_cb_t cb, void* u) {
  Eventos* b = de(a);
  b->ios.push_back(std::make_unique<pa_io_event>(pa_io_event{b, fd, eventos, cb, u}));
  b->despertar();
  return b->ios.back().get();
}

void io_enable(pa_io_event* e, pa_io_event_flags_t eventos) {
  e->eventos = eventos;
  e->bucle->despertar();
}

// Any kind of event: freed between turns, its destroy callback told now.
template <class E>
void liberar(E* e) {
  e->muerto = true;
  if constexpr (requires { e->activo; }) e->activo = false;
  e->bucle->hay_muertos = true;
  if (auto d = std::exchange(e->destruir, nullptr)) d(&e->bucle->api, e, e->u);
}

template <class E>
void al_destruir(E* e, decltype(E::destruir) cb) {
  e->destruir = cb;
}

void time_restart(pa_time_event* e, const timeval* tv) {
  e->activo = tv != nullptr;
  if (tv) {
    e->tv = *tv;
    e->cuando = a_monotono(*tv);
  }
  e->bucle->despertar();
}

pa_time_event* time_new(pa_mainloop_api* a, const timeval* tv, pa_time_event_cb_t cb, void* u) {
  Eventos* b = de(a);
  b->tiempos.push_back(std::make_unique<pa_time_event>(pa_time_event{b}));
  pa_time_event* e = b->tiempos.back().get();
  e->cb = cb;
  e->u = u;
  time_restart(e, tv);
  return e;
}

pa_defer_event* defer_new(pa_mainloop_api* a, pa_defer_event_cb_t cb, void* u) {
  Eventos* b = de(a);
  b->diferidos.push_back(std::make_unique<pa_defer_event>(pa_defer_event{b, true, cb, u}));
  b->despertar();
  return b->diferidos.back().get();
}

void defer_enable(pa_defer_event* e, int activo) {
  e->activo = activo != 0;
  if (e->activo) e->bucle->despertar();
}

void quit(pa_mainloop_api* a, int) {
  de(a)->parar = true;
  de(a)->despertar();
}

template <class T>
void barrer(std::vector<std::unique_ptr<T>>& v) {
  std::erase_if(v, [](const std::unique_ptr<T>& e) { return e->muerto; });
}

pa_io_event_flags_t a_flags(short revents) {
  int f = PA_IO_EVENT_NULL;
  if (revents & POLLIN) f |= PA_IO_EVENT_INPUT;
  if (revents & POLLOUT) f |= PA_IO_EVENT_OUTPUT;
  if (revents & POLLHUP) f |= PA_IO_EVENT_HANGUP;
  if (revents & (POLLERR | POLLNVAL)) f |= PA_IO_EVENT_ERROR;
  return static_cast<pa_io_event_flags_t>(f);
}

short a_poll(pa_io_event_flags_t f) {
  short e = 0;
  if (f & PA_IO_EVENT_INPUT) e |= POLLIN;
  if (f & PA_IO_EVENT_OUTPUT) e |= POLLOUT;
  return e;  // hang-ups and errors are always reported
}

// After a turn that watched descriptors: whether the next turns pause, drain or watch.
void seguir(Eventos& b, bool servido) {
  using enum Eventos::Fase;
  auto pausar = [&] {
    b.fase = Pausa;
    b.servido_us = monotono_us();
    b.drenado = false;
  };
  if (b.fase == Atento && servido) pausar();
  if (b.fase != Drenar) return;
  if (servido)
    b.drenado = true;
  else if (b.drenado)
    pausar();
  else
    b.fase = Atento;
}

}  // namespace

BucleDeEventos::BucleDeEventos() : eventos_(std::make_unique<Eventos>()) {
  Eventos& b = *eventos_;
  b.api = pa_mainloop_api{&b,
                          io_new,
                          io_enable,
                          liberar<pa_io_event>,
                          al_destruir<pa_io_event>,
                          time_new,
                          time_restart,
                          liberar<pa_time_event>,
                          al_destruir<pa_time_event>,
                          defer_new,
                          defer_enable,
                          liberar<pa_defer_event>,
                          al_destruir<pa_defer_event>,
                          quit};
}

std::unique_ptr<BucleDeEventos> BucleDeEventos::arrancar(std::string hilo, std::chrono::microseconds pausa) {
  std::unique_ptr<BucleDeEventos> b(new BucleDeEventos());
  b->eventos_->despertador = comun::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!b->eventos_->despertador) return nullptr;
  b->eventos_->nombre = std::move(hilo);
  b->eventos_->pausa_us = pausa.count();
  try {
    b->hilo_ = std::thread([p = b.get()] { p->correr(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return b;
}

BucleDeEventos::~BucleDeEventos() {
  if (hilo_.joinable()) {
    {
      std::lock_guard l(eventos_->cerrojo);
      eventos_->parar = true;
      eventos_->despertar();
    }
    hilo_.join();
  }
  // Like libpulse's own loops: what is still registered hears that it is destroyed.
  for (auto& e : eventos_->ios) liberar(e.get());
  for (auto& e : eventos_->tiempos) liberar(e.get());
  for (auto& e : eventos_->diferidos) liberar(e.get());
}

pa_mainloop_api* BucleDeEventos::api() { return &eventos_->api; }
void BucleDeEventos::lock() { eventos_->cerrojo.lock(); }
void BucleDeEventos::unlock() { eventos_->cerrojo.unlock(); }
void BucleDeEventos::avisar() { aviso_.notify_all(); }

bool BucleDeEventos::esperar_hasta(std::chrono::steady_clock::time_point limite) {
  Eventos& b = *eventos_;
  ++b.esperando;
  if (b.fase == Eventos::Fase::Pausa) b.despertar();  // a reply must not wait for the pause to end
  const bool avisado = aviso_.wait_until(b.cerrojo, limite) == std::cv_status::no_timeout;
  --b.esperando;
  return avisado;
}

// One turn: run the deferred events; sleep until a descriptor is ready, a clock event is due or
// another thread changes an event (during a pause, only the last two); then run the clock events
// and the descriptors that are due. The lock is held except while asleep.
void BucleDeEventos::correr() {
  Eventos& b = *eventos_;
  comun::nombrar_hilo(b.nombre);
  std::unique_lock l(b.cerrojo);
  b.hilo = std::this_thread::get_id();
  while (!b.parar) {
    if (b.hay_muertos) {
      barrer(b.ios);
      barrer(b.tiempos);
      barrer(b.diferidos);
      b.hay_muertos = false;
    }
    // Callbacks may add events (appended, run from the next turn) and free any (skipped).
    // Deferred events run first, so that what a descriptor's callback deferred runs before the
    // loop sleeps, without a poll in between.
    for (std::size_t i = 0, n = b.diferidos.size(); i < n; ++i) {
      pa_defer_event* e = b.diferidos[i].get();
      if (e->activo && !e->muerto) e->cb(&b.api, e, e->u);
    }
    int espera = -1;
    for (const auto& e : b.diferidos)
      if (e->activo) espera = 0;  // still or newly enabled: the next turn runs it
    if (b.parar) break;
    std::int64_t ahora = -1;  // read only when needed: most turns have no clock event armed
    auto ahora_us = [&] { return ahora < 0 ? (ahora = monotono_us()) : ahora; };
    auto hasta = [&](std::int64_t cuando) {
      const std::int64_t falta = cuando <= ahora_us() ? 0 : (cuando - ahora_us() + 999) / 1000;
      const int ms = static_cast<int>(std::min<std::int64_t>(falta, std::numeric_limits<int>::max()));
      if (espera < 0 || ms < espera) espera = ms;
    };
    if (espera != 0)
      for (const auto& e : b.tiempos)
        if (e->activo) hasta(e->cuando);
    if (b.fase == Eventos::Fase::Pausa && b.esperando > 0) b.fase = Eventos::Fase::Atento;
    if (b.fase == Eventos::Fase::Pausa && ahora_us() >= b.servido_us + b.pausa_us) b.fase = Eventos::Fase::Drenar;
    const bool reposo = b.fase == Eventos::Fase::Pausa;
    if (reposo) hasta(b.servido_us + b.pausa_us);
    if (b.fase == Eventos::Fase::Drenar) espera = 0;

    b.sondeo.clear();
    b.sondeados.clear();
    b.sondeo.push_back(pollfd{b.despertador.get(), POLLIN, 0});
    b.sondeados.push_back(nullptr);
    if (!reposo)
      for (const auto& e : b.ios) {
        if (e->muerto || e->eventos == PA_IO_EVENT_NULL) continue;
        b.sondeo.push_back(pollfd{e->fd, a_poll(e->eventos), 0});
        b.sondeados.push_back(e.get());
      }

    b.durmiendo = true;
    l.unlock();
    const int listos = ::poll(b.sondeo.data(), b.sondeo.size(), espera);
    l.lock();
    b.durmiendo = false;
    if (b.parar) break;
    if (listos > 0 && (b.sondeo[0].revents & POLLIN)) {
      std::uint64_t n = 0;
      [[maybe_unused]] const auto leidos = ::read(b.despertador.get(), &n, sizeof n);
    }

    ahora = -1;
    for (std::size_t i = 0, n = b.tiempos.size(); i < n; ++i) {
      pa_time_event* e = b.tiempos[i].get();
      if (!e->activo || e->muerto || e->cuando > ahora_us()) continue;
      e->activo = false;
      const timeval tv = e->tv;
      e->cb(&b.api, e, &tv, e->u);
    }
    bool servido = false;
    for (std::size_t k = 1; k < b.sondeo.size(); ++k) {
      pa_io_event* e = b.sondeados[k];
      if (e->muerto || e->eventos == PA_IO_EVENT_NULL) continue;  // freed or disabled while asleep
      const int f = a_flags(b.sondeo[k].revents) & (e->eventos | PA_IO_EVENT_HANGUP | PA_IO_EVENT_ERROR);
      if (f == PA_IO_EVENT_NULL) continue;
      e->cb(&b.api, e, e->fd, static_cast<pa_io_event_flags_t>(f), e->u);
      servido = true;
    }
    if (b.pausa_us > 0) seguir(b, servido);
  }
}

}  // namespace fuentes::captura::pulse
