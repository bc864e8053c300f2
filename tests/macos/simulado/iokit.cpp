// Simulated IOKit power notifications and assertions, and the CoreFoundation run loop they run on.
#include <IOKit/pwr_mgt/IOPMLib.h>

#include <condition_variable>
#include <deque>
#include <functional>

#include "macos/simulado/objetos.h"
#include "macos/simulado/simulado.h"

namespace simulado {
namespace {

// A thread's queue of pending callbacks. The mutex guards tareas, and cv wakes the owner waiting
// in CFRunLoopRun.
struct BucleDeHilo {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> tareas;
};

// State shared by the registration calls, the run loops and the tests; m guards all of it.
struct Energia {
  std::mutex m;
  IOServiceInterestCallback funcion = nullptr;
  void* contexto = nullptr;
  BucleDeHilo* bucle = nullptr;  // the run loop its source was added to
  std::vector<Permiso> permisos;
  std::map<IOPMAssertionID, Asercion> aserciones;
  IOPMAssertionID siguiente = 0;
};

Energia& energia() {
  static Energia e;
  return e;
}

// One loop per thread, whose address serves as its CFRunLoopRef. Energia keeps that raw pointer,
// so the thread that added the source must still be alive when a notification is posted.
thread_local BucleDeHilo t_bucle;
// Their values are never used; the addresses serve as distinct opaque handles.
int g_puerto, g_fuente;
constexpr io_connect_t kRaiz = 0x1234;

}  // namespace

// Queues the registered callback on the run loop's thread and returns without waiting for it.
// False means no loop has the source yet, so nothing was queued.
bool avisar_energia(std::uint32_t mensaje, std::intptr_t argumento) {
  Energia& e = energia();
  std::lock_guard c(e.m);
  if (!e.bucle) return false;
  // Copied under the lock, so the task needs no access to Energia when it runs, and a later
  // registration does not alter notifications already queued.
  auto f = e.funcion;
  auto contexto = e.contexto;
  {
    // Lock order is Energia's mutex first, then the loop's. CFRunLoopRun takes just the second and
    // drops it before running a task, so the two cannot deadlock.
    std::lock_guard cb(e.bucle->m);
    e.bucle->tareas.push_back([=] { f(contexto, 0, mensaje, reinterpret_cast<void*>(argumento)); });
  }
  e.bucle->cv.notify_one();
  return true;
}

// Registering with IORegisterForSystemPower is not enough: this turns true once CFRunLoopAddSource
// has attached the source.
bool energia_registrada() {
  std::lock_guard c(energia().m);
  return energia().bucle != nullptr;
}

std::vector<Permiso> permisos() {
  std::lock_guard c(energia().m);
  return energia().permisos;
}

std::map<IOPMAssertionID, Asercion> aserciones() {
  std::lock_guard c(energia().m);
  return energia().aserciones;
}

}  // namespace simulado

using namespace simulado;

extern "C" {

io_connect_t IORegisterForSystemPower(void* refcon, IONotificationPortRef* puerto, IOServiceInterestCallback f,
                                      io_object_t* notificador) {
  std::lock_guard c(energia().m);
  // There is room for one registration, so a second call replaces the first callback and its
  // context.
  energia().funcion = f;
  energia().contexto = refcon;
  *puerto = reinterpret_cast<IONotificationPortRef>(&g_puerto);
  *notificador = 7;
  return kRaiz;
}

CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef p) {
  return p == reinterpret_cast<IONotificationPortRef>(&g_puerto) ? reinterpret_cast<CFRunLoopSourceRef>(&g_fuente)
                                                                  : nullptr;
}

IOReturn IOAllowPowerChange(io_connect_t raiz, std::intptr_t argumento) {
  if (raiz != kRaiz) return -1;
  std::lock_guard c(energia().m);
  energia().permisos.push_back({argumento, std::chrono::steady_clock::now()});
  return kIOReturnSuccess;
}

IOReturn IOPMAssertionCreateWithName(CFStringRef tipo, IOPMAssertionLevel nivel, CFStringRef nombre,
                                     IOPMAssertionID* id) {
  if (!tipo || !nombre || !id) return -1;
  std::lock_guard c(energia().m);
  *id = ++energia().siguiente;
  // The counter is incremented before use, so identifiers start at 1 and 0 is never handed out.
  energia().aserciones[*id] = Asercion{texto_de(tipo), texto_de(nombre), nivel};
  return kIOReturnSuccess;
}

IOReturn IOPMAssertionRelease(IOPMAssertionID id) {
  std::lock_guard c(energia().m);
  // erase returns how many entries it removed, so an unknown identifier or a second release of the
  // same one yields -1.
  return energia().aserciones.erase(id) == 1 ? kIOReturnSuccess : -1;
}

CFRunLoopRef CFRunLoopGetCurrent(void) { return reinterpret_cast<CFRunLoopRef>(&t_bucle); }

void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef fuente, CFStringRef modo) {
  // The mode is compared by address, so it has to be the kCFRunLoopDefaultMode constant itself;
  // another string with the same text is ignored.
  if (fuente != reinterpret_cast<CFRunLoopSourceRef>(&g_fuente) || modo != kCFRunLoopDefaultMode) return;
  std::lock_guard c(energia().m);
  energia().bucle = reinterpret_cast<BucleDeHilo*>(rl);
}

// Runs the calling thread's tasks for ever, as a run loop with a source never returns.
void CFRunLoopRun(void) {
  BucleDeHilo& b = t_bucle;
  for (;;) {
    std::function<void()> t;
    {
      std::unique_lock c(b.m);
      // The predicate covers spurious wakeups as well as tasks queued before the thread began to
      // wait.
      b.cv.wait(c, [&] { return !b.tareas.empty(); });
      t = std::move(b.tareas.front());
      b.tareas.pop_front();
    }
    // Runs with the mutex released, so a callback may answer with IOAllowPowerChange or post
    // another notification to this same loop.
    t();
  }
}

}  // extern "C"
