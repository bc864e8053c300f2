// The process's power watch on macOS: IOKit's system power notifications, on a CoreFoundation
// run loop of its own thread "energia". A sleep is held back until the engine has sealed (1.5 s
// at most); idle-sleep queries are allowed at once, since the assertion is what keeps the
// machine awake while recording (reposo-macos.cpp).
#include <IOKit/IOMessage.h>
#include <IOKit/pwr_mgt/IOPMLib.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "comun/hilo.h"
#include "control/acuse.h"
#include "energia/so.h"

namespace energia::so {

void al_avisar(void* contexto, io_service_t servicio, std::uint32_t tipo, void* argumento);

namespace {

constexpr auto kEsperaSuspender = std::chrono::milliseconds(1500);

// The root power domain's connection, needed to answer sleep requests. Written by the watch's
// thread before its run loop starts; read only by callbacks on that thread.
io_connect_t g_raiz = MACH_PORT_NULL;
std::atomic<bool> g_empezada{false};

void permitir(void* argumento) { IOAllowPowerChange(g_raiz, reinterpret_cast<std::intptr_t>(argumento)); }

void vigilar_hilo() {
  comun::nombrar_hilo("energia");
  IONotificationPortRef puerto = nullptr;
  io_object_t notificador = 0;
  const io_connect_t raiz = IORegisterForSystemPower(nullptr, &puerto, al_avisar, &notificador);
  if (raiz == MACH_PORT_NULL || !puerto) return;  // no notices: the run goes on without them
  g_raiz = raiz;
  CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(puerto), kCFRunLoopDefaultMode);
  CFRunLoopRun();
}

}  // namespace

void al_avisar(void*, io_service_t, std::uint32_t tipo, void* argumento) {
  switch (tipo) {
    case kIOMessageCanSystemSleep: permitir(argumento); break;
    case kIOMessageSystemWillSleep: {
      if (auto m = motor()) {
        auto [acuse, espera] = control::crear_acuse();
        if (m->enviar(control::Energia{control::Suspende{std::move(acuse)}})) espera.esperar(kEsperaSuspender);
      }
      permitir(argumento);
      break;
    }
    case kIOMessageSystemHasPoweredOn:
      if (auto m = motor()) m->enviar(control::Energia{control::Despierta{}});
      break;
    default: break;
  }
}

void vigilar_energia() {
  if (g_empezada.exchange(true)) return;
  try {
    std::thread(vigilar_hilo).detach();
  } catch (const std::system_error&) {
    // Without the thread there are no power notices; the recording goes on.
  }
}

}  // namespace energia::so
