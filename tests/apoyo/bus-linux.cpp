/*
 * Starts a private message bus in a temporary folder, puts a Python mock on it and drives both
 * through one sd-bus connection, `cliente`. The constructor goes in stages (tools, daemon,
 * connection, mock) and stops at the first that fails, leaving the reason in `motivo`, so a test
 * checks that before anything else. Most methods are blocking calls on the connection, while
 * `llamadas` reads the mock's log file. An sd-bus connection is not thread-safe: use one bus from
 * one thread.
 */
#include "apoyo/bus.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace apoyo {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";  // the system's, which has the dbus and gi modules
constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kRutaLogind = "/org/freedesktop/login1";
// The interface through which dbusmock is told, while running, to add methods and objects or to
// emit signals.
constexpr const char* kSimulacro = "org.freedesktop.DBus.Mock";
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kRutaPortal = "/org/freedesktop/portal/desktop";

// Anyone may own and call anything: this bus serves one test.
constexpr const char* kConfiguracion = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>{tipo}</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

std::string reemplazar(std::string s, const std::string& que, const std::string& por) {
  // The search resumes after the inserted text, so a replacement that contains `que` is not
  // replaced again and the loop ends.
  for (auto p = s.find(que); p != std::string::npos; p = s.find(que, p + por.size())) s.replace(p, que.size(), por);
  return s;
}

bool hay_programa(const std::vector<std::string>& argv) {
  try {
    // A program that cannot be run and throws counts the same as one that exits with an error.
    return ejecutar(argv).estado == 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool en_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

bool hay(const std::vector<Inhibidor>& v, const std::string& que, const std::string& modo) {
  // `que` is compared whole: an inhibitor held on "sleep:idle" does not match "sleep".
  for (const auto& i : v)
    if (i.que == que && i.modo == modo) return true;
  return false;
}

BusPrivado::BusPrivado(Tipo tipo, bool vacio) {
  if (!hay_programa({"dbus-daemon", "--version"})) {
    motivo = "no hay dbus-daemon";
    return;
  }
  if (!hay_programa({kPython, "-c", "import dbusmock, dbus, gi"})) {
    motivo = "no hay python3-dbusmock (con dbus y gi) en /usr/bin/python3";
    return;
  }
  const bool sistema = tipo == Tipo::Sistema;
  const std::string socket = carpeta.ruta + "/bus";
  const std::string config = carpeta.ruta + "/bus.conf";
  registro = carpeta.ruta + "/simulacro.log";
  escribir_archivo(config, reemplazar(reemplazar(kConfiguracion, "{tipo}", sistema ? "system" : "session"), "{socket}", socket));
  direccion = "unix:path=" + socket;
  // Quiet: unprivileged, it complains on every start that it may not raise its descriptor limit.
  demonio = lanzar({"sh", "-c", "exec dbus-daemon --config-file='" + config + "' --nofork --nopidfile 2>/dev/null"});

  // Our own connection, once the daemon listens.
  for (int i = 0; i < 500 && !cliente; ++i) {
    // Each try gets a new bus object. The sleeps of 500 tries, 10 ms each, give the daemon about 5
    // s to open its socket.
    sd_bus* b = nullptr;
    // Being a bus client makes sd-bus send the Hello call, which gives the connection its unique
    // name.
    if (sd_bus_new(&b) >= 0 && sd_bus_set_address(b, direccion.c_str()) >= 0 && sd_bus_set_bus_client(b, 1) >= 0 &&
        sd_bus_start(b) >= 0) {
      cliente = b;
      break;
    }
    // Also reached when `sd_bus_new` failed; unref accepts null.
    sd_bus_unref(b);
    std::this_thread::sleep_for(10ms);
  }
  if (!cliente) {
    motivo = "dbus-daemon no escucha";
    return;
  }

  // An empty bus is a success: `motivo` stays empty and `simulacro` holds no process.
  if (vacio) return;
  Entorno entorno{{{sistema ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS", direccion}}};
  if (sistema) {
    simulacro = lanzar({kPython, "-m", "dbusmock", "--system", "-l", registro, "--template", "logind"}, entorno);
    // A launched process is not a service yet; it can be called once its name has an owner on the
    // bus.
    if (!esperar_nombre(kLogind)) motivo = "el logind simulado no llegó";
    return;
  }
  simulacro = lanzar({kPython, "-m", "dbusmock", "--session", "-l", registro, kPortal, kRutaPortal,
                      "org.freedesktop.portal.Inhibit"},
                     entorno);
  if (!esperar_nombre(kPortal)) {
    motivo = "el portal simulado no llegó";
    return;
  }
  sd_bus_error e{};  // SD_BUS_ERROR_NULL, without the C compound literal of its macro
  // Python code that the mock runs on each Inhibit call; it replies with what `ret` holds, here a
  // fixed path.
  const std::string codigo = std::string("ret = '") + kPeticionPortal + "'";
  // The five strings are interface, method, input signature, output signature and code.
  int r = sd_bus_call_method(cliente, kPortal, kRutaPortal, kSimulacro, "AddMethod", &e, nullptr, "sssss",
                             "org.freedesktop.portal.Inhibit", "Inhibit", "sua{sv}", "o", codigo.c_str());
  // Skipped after a failure, so `e` keeps the first error. In the arguments, 0 is the number of
  // properties and 1 the number of methods, whose four strings follow.
  if (r >= 0)
    r = sd_bus_call_method(cliente, kPortal, kRutaPortal, kSimulacro, "AddObject", &e, nullptr, "ssa{sv}a(ssss)",
                           kPeticionPortal, "org.freedesktop.portal.Request", 0, 1, "Close", "", "", "");
  if (r < 0) motivo = std::string("el portal simulado: ") + (e.message ? e.message : "error");
  sd_bus_error_free(&e);
}

// Runs before the members go, in the order mock, daemon, folder, so the connection closes first.
// Null, after an early return of the constructor, is accepted.
BusPrivado::~BusPrivado() { sd_bus_flush_close_unref(cliente); }

std::string BusPrivado::variable() const { return direccion; }

bool BusPrivado::esperar_nombre(const char* nombre) {
  for (int i = 0; i < 1500; ++i) {  // python starts slowly on a loaded machine
    sd_bus_message* m = nullptr;
    // sd-bus stores a D-Bus boolean in an `int`; a `bool` here would be too small. A failed call
    // leaves 0, which counts as not yet.
    int tiene = 0;
    if (sd_bus_call_method(cliente, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", nullptr, &m, "s", nombre) >= 0)
      sd_bus_message_read(m, "b", &tiene);
    sd_bus_message_unref(m);
    if (tiene) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::vector<Inhibidor> BusPrivado::inhibidores() {
  std::vector<Inhibidor> r;
  sd_bus_message* m = nullptr;
  // A failed call also gives an empty list, so the caller cannot tell it from no inhibitors.
  if (sd_bus_call_method(cliente, kLogind, kRutaLogind, "org.freedesktop.login1.Manager", "ListInhibitors", nullptr, &m,
                         "") < 0)
    return r;
  if (sd_bus_message_enter_container(m, 'a', "(ssssuu)") >= 0) {
    // These pointers reach into `m`; each row copies the text into its own strings before the
    // message is released.
    const char *que, *quien, *porque, *modo;
    std::uint32_t uid, pid;
    while (sd_bus_message_read(m, "(ssssuu)", &que, &quien, &porque, &modo, &uid, &pid) > 0)
      r.push_back({que, quien, porque, modo});
  }
  sd_bus_message_unref(m);
  return r;
}

std::vector<Inhibidor> BusPrivado::nuestros() {
  std::vector<Inhibidor> r;
  // The returned list lives until the loop ends, so its rows can be moved out.
  for (auto& i : inhibidores())
    if (i.quien == "KESP KESP") r.push_back(std::move(i));
  return r;
}

void BusPrivado::emitir(const char* senal, bool valor) {
  // The mock sends the signal itself, so it comes from the owner of logind's name. After the
  // signal name come its signature, the count of arguments, and the one variant as type and value.
  sd_bus_call_method(cliente, kLogind, kRutaLogind, kSimulacro, "EmitSignal", nullptr, nullptr, "sssav",
                     "org.freedesktop.login1.Manager", senal, "b", 1, "b", static_cast<int>(valor));
}

// Unlike `emitir`, this leaves from `cliente`, so the daemon marks it with the test's unique name
// as sender.
void BusPrivado::falsificar(const char* senal, bool valor, const std::string& destino) {
  sd_bus_message* m = nullptr;
  if (sd_bus_message_new_signal(cliente, &m, kRutaLogind, "org.freedesktop.login1.Manager", senal) >= 0 &&
      sd_bus_message_append(m, "b", static_cast<int>(valor)) >= 0 &&
      (destino.empty() || sd_bus_message_set_destination(m, destino.c_str()) >= 0))
    sd_bus_send(cliente, m, nullptr);
  sd_bus_message_unref(m);
  // Sending may only queue the message; the flush writes it out before returning.
  sd_bus_flush(cliente);
}

std::vector<std::string> BusPrivado::conexiones_de(pid_t pid) {
  std::vector<std::string> r;
  const char* propio = nullptr;
  sd_bus_get_unique_name(cliente, &propio);
  sd_bus_message* m = nullptr;
  if (sd_bus_call_method(cliente, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                         nullptr, &m, "") < 0)
    return r;
  std::vector<std::string> nombres;
  if (sd_bus_message_enter_container(m, 'a', "s") >= 0) {
    const char* n = nullptr;
    while (sd_bus_message_read(m, "s", &n) > 0) nombres.emplace_back(n);
  }
  sd_bus_message_unref(m);
  for (const auto& n : nombres) {
    // Unique names begin with ":". Well-known names are skipped, as they would list the same
    // connection again.
    if (!n.starts_with(":") || (propio && n == propio)) continue;
    sd_bus_message* p = nullptr;
    std::uint32_t suyo = 0;
    // A connection may close after the names were listed; its call then fails and it is left out.
    if (sd_bus_call_method(cliente, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", nullptr, &p, "s", n.c_str()) >= 0 &&
        sd_bus_message_read(p, "u", &suyo) >= 0 && suyo == static_cast<std::uint32_t>(pid))
      r.push_back(n);
    sd_bus_message_unref(p);
  }
  return r;
}

bool BusPrivado::suplantar_logind() {
  // Letting go of the mock does not free its name at once. With flags 0 the request neither
  // replaces an owner nor queues, so it fails until the daemon drops the old one; the tries last
  // about 5 s.
  simulacro = Hijo();
  for (int i = 0; i < 500; ++i) {
    if (sd_bus_request_name(cliente, kLogind, 0) >= 0) return true;
    std::this_thread::sleep_for(10ms);  // until the daemon has seen the mock go
  }
  return false;
}

void BusPrivado::preparar_sueno(bool antes) { emitir("PrepareForSleep", antes); }
void BusPrivado::preparar_apagado(bool antes) { emitir("PrepareForShutdown", antes); }

std::vector<std::string> BusPrivado::llamadas(const std::string& metodo) const {
  std::vector<std::string> r;
  std::istringstream in(leer_archivo(registro));
  for (std::string linea; std::getline(in, linea);) {
    // "{time} {method} {arguments}"
    const auto espacio = linea.find(' ');
    // The space after the name is compared too: for "Inhibit", "T Inhibit x" matches and "T
    // InhibitOther x" does not. A call without arguments ends at the name and is caught by the
    // second test.
    if (espacio != std::string::npos && linea.compare(espacio + 1, metodo.size() + 1, metodo + " ") == 0)
      r.push_back(linea.substr(espacio + 1));
    else if (espacio != std::string::npos && linea.substr(espacio + 1) == metodo)
      r.push_back(metodo);
  }
  return r;
}

}  // namespace apoyo
