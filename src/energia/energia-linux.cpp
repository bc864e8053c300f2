// Linux has no power watch wired in yet: the engine simply receives no sleep or wake-up
// notices, as when the registration for them fails. A sleep without notice is still caught by
// the engine's clock-jump test.
#include "energia/so.h"

namespace energia::so {

void vigilar_energia() {}

}  // namespace energia::so
