// What "kesp-captura --help" prints: the commands, the options and the exit statuses, as the
// README and the manual page list them.
#pragma once

#include <string_view>

namespace principal {

extern const std::string_view kAyuda;

}  // namespace principal
