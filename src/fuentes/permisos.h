// Whether the user lets this program record the microphone, as the system says it.
#pragma once

#include <string_view>

namespace fuentes {

// "granted", "denied" (the user refused), "notDetermined" (not asked yet: the system asks at the
// first recording), or "restricted" (a policy of the machine forbids it and the user cannot allow
// it). Where the system asks nobody (Linux), "granted".
std::string_view permiso_del_microfono();

}  // namespace fuentes
