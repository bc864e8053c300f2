// On Linux the power watch's thread holds the idle-sleep prevention (a logind "idle" inhibitor and
// the desktop's inhibit portal), so that the engine never waits on a system call for it. Without a
// watch (it was never started) nothing is held, as when the system offers nothing.
#include "energia/reposo.h"
#include "energia/vigia.h"

namespace energia::so {

void impedir_reposo(bool impedir) {
  if (Vigia* v = vigia_del_proceso()) v->impedir_reposo(impedir);
}

}  // namespace energia::so
