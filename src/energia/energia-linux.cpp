// The process's power watch on Linux: systemd-logind for sleep and shutdown, and the idle-sleep
// holds (see vigia-linux.cpp).
#include <atomic>
#include <optional>

#include "energia/so.h"
#include "energia/vigia.h"

namespace energia::so {
namespace {

// Lives until the process ends; written once, by `vigilar` on the engine thread, before any
// reader can ask for it.
std::optional<Vigia> g_vigia;
std::atomic<Vigia*> g_puntero{nullptr};

}  // namespace

void vigilar_energia() {
  if (g_puntero.load()) return;
  auto m = motor();
  if (!m) return;
  g_vigia.emplace(std::move(*m));
  g_puntero.store(&*g_vigia);
}

Vigia* vigia_del_proceso() { return g_puntero.load(); }

}  // namespace energia::so
