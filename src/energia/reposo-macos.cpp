// The sleep-prevention assertion: held while the engine loop runs, so that the machine does not
// idle to sleep in the middle of a recording.
#include <IOKit/pwr_mgt/IOPMLib.h>

#include <memory>
#include <mutex>
#include <optional>

#include "energia/reposo.h"

namespace energia::so {
namespace {

std::mutex g_cerrojo;
std::optional<IOPMAssertionID> g_asercion;

struct Soltar {
  void operator()(const void* r) const {
    if (r) CFRelease(r);
  }
};
using Texto = std::unique_ptr<const __CFString, Soltar>;

Texto texto(const char* c) { return Texto(CFStringCreateWithCString(kCFAllocatorDefault, c, kCFStringEncodingUTF8)); }

}  // namespace

void impedir_reposo(bool impedir) {
  std::lock_guard c(g_cerrojo);
  if (impedir && !g_asercion) {
    const Texto tipo = texto("PreventUserIdleSystemSleep");
    const Texto nombre = texto("KESP KESP: grabando / recording");
    IOPMAssertionID id = 0;
    // A failure is not reported: the machine may then idle to sleep, and the recording seals.
    if (tipo && nombre && IOPMAssertionCreateWithName(tipo.get(), kIOPMAssertionLevelOn, nombre.get(), &id) ==
                              kIOReturnSuccess)
      g_asercion = id;
  } else if (!impedir && g_asercion) {
    IOPMAssertionRelease(*g_asercion);
    g_asercion.reset();
  }
}

}  // namespace energia::so
