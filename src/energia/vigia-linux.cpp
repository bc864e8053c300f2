// The Linux power watch, on systemd-logind over the system bus (sd-bus) and the desktop's inhibit
// portal over the session bus.
//
// logind announces a sleep with PrepareForSleep(true) and waits for every "delay" inhibitor to be
// closed (at most its InhibitDelayMaxSec) before sleeping; we hold one for exactly that moment.
// Shutdown works the same with PrepareForShutdown. Idle sleep is kept away by an "idle" inhibitor
// of mode "block" and, since desktops apply their own idle policy above logind, by the portal.
//
// Every call to the system is asynchronous: the thread only ever blocks in its event loop, where it
// sleeps until something happens, or in the engine's hand-shake, which is bounded.
//
// Any local user may send a signal named PrepareForSleep to our connection, or broadcast one from
// a connection of its own: a notice counts only when it is a broadcast from the connection that
// owns logind's name now (the bus daemon fills in the sender; nobody can forge it). The owner is
// learnt once and then followed through the daemon's NameOwnerChanged, which only the daemon
// itself can send.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "comun/error.h"
#include "comun/fd.h"
#include "comun/hilo.h"
#include "energia/vigia.h"

namespace energia::so {

struct Vigia::Comun {
  control::Remitente motor;
  comun::Fd despertador;  // eventfd: a new wish about idle sleep, or the stop
  std::atomic<bool> impedir{false};
  std::atomic<bool> parar{false};

  void despertar() const {
    const std::uint64_t uno = 1;
    // Only fails when the counter is about to overflow, and then the thread is awake anyway.
    [[maybe_unused]] const auto n = ::write(despertador.get(), &uno, sizeof uno);
  }
  void anotar(std::string texto) const { motor.enviar(control::Energia{control::Nota{std::move(texto)}}); }
};

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kRutaLogind = "/org/freedesktop/login1";
constexpr const char* kGestor = "org.freedesktop.login1.Manager";
constexpr const char* kDemonio = "org.freedesktop.DBus";  // the bus daemon: its name and its object's
constexpr const char* kRutaDemonio = "/org/freedesktop/DBus";
constexpr const char* kCambiosDeLogind =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.freedesktop.login1'";
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kRutaPortal = "/org/freedesktop/portal/desktop";
constexpr const char* kInhibirPortal = "org.freedesktop.portal.Inhibit";
constexpr const char* kPeticionPortal = "org.freedesktop.portal.Request";
constexpr std::uint32_t kSuspenderYReposo = 4 | 8;  // the portal's "suspend" and "idle" flags

struct SoltarEvento {
  void operator()(sd_event* e) const { sd_event_unref(e); }
};
struct SoltarFuente {
  void operator()(sd_event_source* s) const { sd_event_source_unref(s); }
};
// Flushing first: a release just queued (the portal's Close) still reaches the bus.
struct SoltarBus {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct SoltarRanura {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using Evento = std::unique_ptr<sd_event, SoltarEvento>;
using FuenteEvento = std::unique_ptr<sd_event_source, SoltarFuente>;
using Bus = std::unique_ptr<sd_bus, SoltarBus>;
using Ranura = std::unique_ptr<sd_bus_slot, SoltarRanura>;

std::string error_de(int r) { return std::strerror(r < 0 ? -r : r); }

// The error of a method reply, or empty when the reply is not one.
std::string error_de(sd_bus_message* m) {
  if (!sd_bus_message_is_method_error(m, nullptr)) return {};
  const sd_bus_error* e = sd_bus_message_get_error(m);
  if (e && e->message) return e->message;
  if (e && e->name) return e->name;
  return "error";
}

// The descriptor of a logind inhibitor from its reply: our own copy, close-on-exec so that a
// relaunched shell never holds the machine back for us.
comun::Resultado<comun::Fd> inhibidor_de(sd_bus_message* m) {
  if (auto e = error_de(m); !e.empty()) return comun::fallo(comun::Error::texto(e));
  int fd = -1;
  if (const int r = sd_bus_message_read(m, "h", &fd); r < 0) return comun::fallo(comun::Error::del_sistema(-r));
  const int mio = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (mio < 0) return comun::fallo(comun::Error::del_sistema(errno));
  return comun::Fd(mio);
}

// Everything the thread owns. Members are destroyed in reverse: the calls and matches first, then
// the connections (which releases what the system holds for us), then the event loop.
struct Hilo {
  explicit Hilo(Vigia::Comun& c) : c(c) {}
  ~Hilo() {
    reposo.cerrar();
    soltar_portal();
  }

  Vigia::Comun& c;
  Evento evento;
  FuenteEvento al_despertador;
  Bus sistema;
  Bus sesion;
  bool sesion_probada = false;
  Ranura al_cerrarse, al_dormir, al_apagar, al_cambiar_dueno, preguntando_dueno;
  std::string dueno;  // the unique name that owns logind's name now; empty: none, or not known yet
  comun::Fd dormir, apagar, reposo;  // logind inhibitors: "sleep" and "shutdown" delays, "idle" block
  bool pidiendo_dormir = false, pidiendo_apagar = false;
  bool vigilancia_anunciada = false;

  // Idle sleep: what is being served, the replies still awaited, and what to report once.
  bool impidiendo = false;
  int pendientes = 0;
  std::vector<std::string> tomados, fallos;
  std::string peticion_portal;  // the portal's handle of our inhibition

  // --- start and loop -------------------------------------------------------------------------

  void correr() {
    sd_event* e = nullptr;
    if (const int r = sd_event_new(&e); r < 0) {
      c.anotar(fmt::format("vigilancia de energía ausente: {}", error_de(r)));
      return;
    }
    evento.reset(e);
    sd_event_source* s = nullptr;
    if (const int r = sd_event_add_io(evento.get(), &s, c.despertador.get(), EPOLLIN, &Hilo::al_avisar, this); r < 0) {
      c.anotar(fmt::format("vigilancia de energía ausente: {}", error_de(r)));
      return;
    }
    al_despertador.reset(s);
    vigilar_logind();
    atender_deseo();
    sd_event_loop(evento.get());
  }

  static int al_avisar(sd_event_source*, int fd, std::uint32_t, void* datos) {
    auto& h = *static_cast<Hilo*>(datos);
    std::uint64_t n = 0;
    [[maybe_unused]] const auto leidos = ::read(fd, &n, sizeof n);
    if (h.c.parar.load()) return sd_event_exit(h.evento.get(), 0);
    h.atender_deseo();
    return 0;
  }

  // --- logind: sleep and shutdown -------------------------------------------------------------

  void vigilar_logind() {
    sd_bus* b = nullptr;
    if (const int r = sd_bus_open_system(&b); r < 0) {
      anunciar_vigilancia(fmt::format("sin bus del sistema ({})", error_de(r)));
      return;
    }
    sistema.reset(b);
    sd_bus_set_exit_on_disconnect(b, 0);
    if (const int r = sd_bus_attach_event(b, evento.get(), SD_EVENT_PRIORITY_NORMAL); r < 0) {
      sistema.reset();
      anunciar_vigilancia(fmt::format("bus del sistema: {}", error_de(r)));
      return;
    }
    sd_bus_slot* s = nullptr;
    int r = sd_bus_add_filter(b, &s, &Hilo::al_mensaje, this);
    if (r >= 0) {
      al_cerrarse.reset(s);
      r = sd_bus_match_signal_async(b, &s, kLogind, kRutaLogind, kGestor, "PrepareForSleep", &Hilo::al_preparar_sueno,
                                    nullptr, this);
    }
    if (r >= 0) {
      al_dormir.reset(s);
      r = sd_bus_match_signal_async(b, &s, kLogind, kRutaLogind, kGestor, "PrepareForShutdown",
                                    &Hilo::al_preparar_apagado, nullptr, this);
    }
    if (r >= 0) {
      al_apagar.reset(s);
      // The match first, then the question: the daemon serves both in order, so no change of
      // owner falls between the answer and the first change announced.
      r = sd_bus_add_match_async(b, &s, kCambiosDeLogind, &Hilo::al_cambiar_de_dueno, nullptr, this);
    }
    if (r >= 0) {
      al_cambiar_dueno.reset(s);
      r = sd_bus_call_method_async(b, &s, kDemonio, kRutaDemonio, kDemonio, "GetNameOwner", &Hilo::al_saber_dueno,
                                   this, "s", kLogind);
    }
    if (r < 0) {  // without the notices, holding the sleep back would only delay it
      anunciar_vigilancia(fmt::format("bus del sistema: {}", error_de(r)));
      return;
    }
    preguntando_dueno.reset(s);
    pedir_dormir();
    pedir_apagar();
  }

  // A lost bus brings no more notices: the delay inhibitors, which live on without it, would only
  // hold every sleep back for nothing, so they go too.
  static int al_mensaje(sd_bus_message* m, void* datos, sd_bus_error*) {
    if (!sd_bus_message_is_signal(m, "org.freedesktop.DBus.Local", "Disconnected")) return 0;
    auto& h = *static_cast<Hilo*>(datos);
    h.dormir.cerrar();
    h.apagar.cerrar();
    h.reposo.cerrar();
    h.c.anotar("vigilancia de energía perdida: se cerró el bus del sistema");
    return 0;
  }

  // One line in the run log about the watch, whichever way it went.
  void anunciar_vigilancia(const std::string& ausente) {
    if (vigilancia_anunciada) return;
    vigilancia_anunciada = true;
    if (ausente.empty()) c.anotar("vigila la energía con logind");
    else c.anotar(fmt::format("vigilancia de energía ausente: {}", ausente));
  }

  int pedir_inhibidor(const char* que, const char* modo, sd_bus_message_handler_t respuesta) {
    return sd_bus_call_method_async(sistema.get(), nullptr, kLogind, kRutaLogind, kGestor, "Inhibit", respuesta, this,
                                    "ssss", que, kQuien, kPorque, modo);
  }

  void pedir_dormir() {
    if (!sistema || dormir || pidiendo_dormir) return;
    const int r = pedir_inhibidor("sleep", "delay", &Hilo::al_tomar_dormir);
    if (r >= 0) pidiendo_dormir = true;
    else anunciar_vigilancia(fmt::format("logind: {}", error_de(r)));
  }

  void pedir_apagar() {
    if (!sistema || apagar || pidiendo_apagar) return;
    if (pedir_inhibidor("shutdown", "delay", &Hilo::al_tomar_apagar) >= 0) pidiendo_apagar = true;
  }

  static int al_tomar_dormir(sd_bus_message* m, void* datos, sd_bus_error*) {
    auto& h = *static_cast<Hilo*>(datos);
    h.pidiendo_dormir = false;
    auto fd = inhibidor_de(m);
    if (!fd) {
      h.anunciar_vigilancia(fmt::format("logind: {}", fd.error().mensaje));
      return 0;
    }
    h.dormir = std::move(*fd);
    h.anunciar_vigilancia({});
    return 0;
  }

  static int al_tomar_apagar(sd_bus_message* m, void* datos, sd_bus_error*) {
    auto& h = *static_cast<Hilo*>(datos);
    h.pidiendo_apagar = false;
    if (auto fd = inhibidor_de(m)) h.apagar = std::move(*fd);
    return 0;
  }

  // --- who speaks for logind ------------------------------------------------------------------

  static int al_saber_dueno(sd_bus_message* m, void* datos, sd_bus_error*) {
    auto& h = *static_cast<Hilo*>(datos);
    const char* quien = nullptr;
    // An error (no owner yet) leaves it unknown: the first NameOwnerChanged will say.
    if (error_de(m).empty() && sd_bus_message_read(m, "s", &quien) >= 0 && quien) h.dueno = quien;
    return 0;
  }

  static int al_cambiar_de_dueno(sd_bus_message* m, void* datos, sd_bus_error*) {
    auto& h = *static_cast<Hilo*>(datos);
    if (!del_demonio(m)) return 0;
    const char *nombre = nullptr, *antes = nullptr, *ahora = nullptr;
    if (sd_bus_message_read(m, "sss", &nombre, &antes, &ahora) < 0 || !nombre || std::string_view(nombre) != kLogind)
      return 0;
    h.dueno = ahora ? ahora : "";
    return 0;
  }

  // A broadcast whose sender the daemon stamped as the daemon itself.
  static bool del_demonio(sd_bus_message* m) {
    const char* quien = sd_bus_message_get_sender(m);
    return quien && std::string_view(quien) == kDemonio && !sd_bus_message_get_destination(m);
  }

  // A broadcast from the connection that owns logind's name now; a signal addressed to us, or
  // sent by anyone else, is someone else's doing.
  bool de_logind(sd_bus_message* m) const {
    const char* quien = sd_bus_message_get_sender(m);
    return !dueno.empty() && quien && dueno == quien && !sd_bus_message_get_destination(m);
  }

  static int al_preparar_sueno(sd_bus_message* m, void* datos, sd_bus_error*) {
    auto& h = *static_cast<Hilo*>(datos);
    if (!h.de_logind(m)) return 0;
    int antes = 0;
    if (sd_bus_message_read(m, "b", &antes) < 0) return 0;
    if (antes) {
      h.avisar_y_esperar(control::Suspende{}, kEsperaSuspender);
      h.dormir.cerrar();  // logind sleeps once no delay inhibitor holds it back
    } else {
      h.c.motor.enviar(control::Energia{control::Despierta{}});
      h.pedir_dormir();  // for the next sleep
    }
    return 0;
  }

  static int al_preparar_apagado(sd_bus_message* m, void* datos, sd_bus_error*) {
    auto& h = *static_cast<Hilo*>(datos);
    if (!h.de_logind(m)) return 0;
    int antes = 0;
    if (sd_bus_message_read(m, "b", &antes) < 0) return 0;
    if (antes) {
      // Like the termination signal, except that the process is not ended here: the system
      // does that in its own time.
      h.avisar_y_esperar(control::Termina{}, kEsperaApagar);
      h.apagar.cerrar();
    } else {
      h.pedir_apagar();  // the shutdown was called off
    }
    return 0;
  }

  // Sends the notice and waits for the engine's acknowledgement, its dropped handle or the limit;
  // nothing is awaited when the engine has stopped. Meanwhile no other event is handled.
  template <class Aviso>
  void avisar_y_esperar(Aviso aviso, std::chrono::milliseconds limite) {
    auto [acuse, espera] = control::crear_acuse();
    aviso.acuse = std::move(acuse);
    if (c.motor.enviar(control::Energia{std::move(aviso)})) espera.esperar(limite);
  }

  // --- idle sleep -----------------------------------------------------------------------------

  // Brings the holds in line with the owner's wish. A change that comes while replies are awaited
  // is served once they are all in.
  void atender_deseo() {
    const bool quiere = c.impedir.load();
    if (quiere == impidiendo || pendientes > 0) return;
    impidiendo = quiere;
    if (!quiere) {
      reposo.cerrar();
      soltar_portal();
      return;
    }
    tomados.clear();
    fallos.clear();
    if (sistema) {
      if (const int r = pedir_inhibidor("idle", "block", &Hilo::al_tomar_reposo); r >= 0) ++pendientes;
      else fallos.push_back(fmt::format("logind ({})", error_de(r)));
    } else {
      fallos.push_back("logind (sin bus del sistema)");
    }
    if (abrir_sesion()) {
      const int r = sd_bus_call_method_async(sesion.get(), nullptr, kPortal, kRutaPortal, kInhibirPortal, "Inhibit",
                                             &Hilo::al_tomar_portal, this, "sua{sv}", "", kSuspenderYReposo, 1,
                                             "reason", "s", kPorque);
      if (r >= 0) ++pendientes;
      else fallos.push_back(fmt::format("portal ({})", error_de(r)));
    } else {
      fallos.push_back("portal (sin bus de sesión)");
    }
    if (pendientes == 0) anunciar_reposo();
  }

  bool abrir_sesion() {
    if (sesion_probada) return static_cast<bool>(sesion);
    sesion_probada = true;
    sd_bus* b = nullptr;
    if (sd_bus_open_user(&b) < 0) return false;
    sesion.reset(b);
    sd_bus_set_exit_on_disconnect(b, 0);
    if (sd_bus_attach_event(b, evento.get(), SD_EVENT_PRIORITY_NORMAL) < 0) sesion.reset();
    return static_cast<bool>(sesion);
  }

  static int al_tomar_reposo(sd_bus_message* m, void* datos, sd_bus_error*) {
    auto& h = *static_cast<Hilo*>(datos);
    auto fd = inhibidor_de(m);
    if (!fd) h.fallos.push_back(fmt::format("logind ({})", fd.error().mensaje));
    else if (h.impidiendo) {
      h.reposo = std::move(*fd);
      h.tomados.push_back("logind");
    }  // else: no longer wanted; dropping the descriptor releases it
    h.respondido();
    return 0;
  }

  static int al_tomar_portal(sd_bus_message* m, void* datos, sd_bus_error*) {
    auto& h = *static_cast<Hilo*>(datos);
    const char* ruta = nullptr;
    if (auto e = error_de(m); !e.empty()) h.fallos.push_back(fmt::format("portal ({})", e));
    else if (const int r = sd_bus_message_read(m, "o", &ruta); r < 0) h.fallos.push_back(fmt::format("portal ({})", error_de(r)));
    else {
      h.peticion_portal = ruta;
      h.tomados.push_back("portal");
      if (!h.impidiendo) h.soltar_portal();
    }
    h.respondido();
    return 0;
  }

  void respondido() {
    if (--pendientes > 0) return;
    if (impidiendo) anunciar_reposo();
    atender_deseo();  // a change of mind while the replies were on their way
  }

  // Replies come in any order; the line always names logind before the portal.
  void anunciar_reposo() {
    std::ranges::sort(tomados);
    std::ranges::sort(fallos);
    std::string linea = "impide el reposo: ";
    linea += tomados.empty() ? "nada" : fmt::format("{}", fmt::join(tomados, ", "));
    if (!fallos.empty()) linea += fmt::format("; sin {}", fmt::join(fallos, ", "));
    c.anotar(std::move(linea));
  }

  // The portal ends an inhibition when its request is closed (or when we leave the bus).
  void soltar_portal() {
    if (peticion_portal.empty() || !sesion) return;
    sd_bus_call_method_async(sesion.get(), nullptr, kPortal, peticion_portal.c_str(), kPeticionPortal, "Close", nullptr,
                             nullptr, "");
    peticion_portal.clear();
  }
};

void correr(Vigia::Comun* c) {
  comun::nombrar_hilo("energia");
  Hilo(*c).correr();
}

}  // namespace

Vigia::Vigia(control::Remitente motor) : comun_(std::make_unique<Comun>()) {
  comun_->motor = std::move(motor);
  comun_->despertador = comun::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!comun_->despertador) {
    comun_->anotar(fmt::format("vigilancia de energía ausente: {}", error_de(errno)));
    return;
  }
  try {
    hilo_ = std::thread(correr, comun_.get());
  } catch (const std::system_error& e) {
    comun_->anotar(fmt::format("vigilancia de energía ausente: {}", e.what()));
  }
}

Vigia::~Vigia() {
  if (!hilo_.joinable()) return;
  comun_->parar.store(true);
  comun_->despertar();
  hilo_.join();
}

void Vigia::impedir_reposo(bool impedir) {
  comun_->impedir.store(impedir);
  if (comun_->despertador) comun_->despertar();
}

}  // namespace energia::so
