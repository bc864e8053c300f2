// Linux has no power assertion wired in yet: idle sleep is not prevented, and nothing is
// reported, exactly as when the assertion cannot be created.
#include "energia/reposo.h"

namespace energia::so {

void impedir_reposo(bool) {}

}  // namespace energia::so
