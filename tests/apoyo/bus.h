// A private D-Bus daemon for the power tests, never the machine's own: it stands in for the system
// bus (with python3-dbusmock's logind) or for the session bus (with a mock of the desktop's inhibit
// portal). Programs find it through DBUS_SYSTEM_BUS_ADDRESS / DBUS_SESSION_BUS_ADDRESS.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "apoyo/proceso.h"

typedef struct sd_bus sd_bus;

namespace apoyo {

// What a test that needs this bus does when the tools are missing: skip, except in CI (CI=true),
// where a missing tool is a failure.
#define KESP_SIN_BUS_PRIVADO(motivo)                                             \
  do {                                                                           \
    if (apoyo::en_ci()) FAIL() << "sin bus privado en CI: " << (motivo);         \
    GTEST_SKIP() << "sin bus privado: " << (motivo);                             \
  } while (0)

bool en_ci();

// One row of logind's ListInhibitors.
struct Inhibidor {
  std::string que, quien, porque, modo;
};

struct BusPrivado {
  enum class Tipo { Sistema, Sesion };

  CarpetaTemporal carpeta;
  std::string direccion;  // "unix:path=..."
  std::string motivo;     // why the bus or its mock could not be had; empty when all is up
  Hijo demonio;
  Hijo simulacro;
  sd_bus* cliente = nullptr;  // the test's own connection

  // Starts the daemon and, on it unless `vacio`, the mock: logind for the system bus, the portal
  // for the session bus.
  explicit BusPrivado(Tipo tipo, bool vacio = false);
  ~BusPrivado();
  BusPrivado(const BusPrivado&) = delete;
  BusPrivado& operator=(const BusPrivado&) = delete;

  // The variable that points a program at this bus.
  std::string variable() const;

  // logind: the inhibitors held, and ours ("KESP KESP") among them.
  std::vector<Inhibidor> inhibidores();
  std::vector<Inhibidor> nuestros();
  // Polls until `condicion` holds on our inhibitors or `limite` passes; whether it held.
  template <class F>
  bool esperar_nuestros(F condicion, std::chrono::milliseconds limite);
  // logind announces a sleep (true) or a wake-up (false); a shutdown (true) or its cancellation.
  void preparar_sueno(bool antes);
  void preparar_apagado(bool antes);

  // What any other local user can do on a bus with the stock policy: send logind's signals from
  // the test's own connection, addressed to `destino` (a unique name) or, without one, broadcast.
  void falsificar(const char* senal, bool valor, const std::string& destino = {});
  // The unique names of the connections that process `pid` holds, the test's own left out.
  std::vector<std::string> conexiones_de(pid_t pid);
  // The mock logind goes away; the test's connection then takes logind's name (true when it could).
  bool suplantar_logind();

  // The mock's log lines of the calls of `metodo` it answered, arguments as Python prints them.
  std::vector<std::string> llamadas(const std::string& metodo) const;

  // The path the mock portal hands out for an inhibition.
  static constexpr const char* kPeticionPortal = "/org/freedesktop/portal/desktop/request/1_1/kesp";

 private:
  std::string registro;  // the mock's log of the calls it answered
  bool esperar_nombre(const char* nombre);
  void emitir(const char* senal, bool valor);
};

// True when an inhibitor of ours of this kind and mode is held.
bool hay(const std::vector<Inhibidor>& v, const std::string& que, const std::string& modo);

template <class F>
bool BusPrivado::esperar_nuestros(F condicion, std::chrono::milliseconds limite) {
  const auto hasta = std::chrono::steady_clock::now() + limite;
  for (;;) {
    if (condicion(nuestros())) return true;
    if (std::chrono::steady_clock::now() > hasta) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace apoyo
