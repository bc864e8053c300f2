// The dispatcher: from the arguments after the program name to a command's exit status.
// Usage errors leave through `uso`; "grabar" never returns here until the run ends.
#pragma once

#include <span>
#include <string>

namespace principal {

int despachar(std::span<const std::string> argumentos);

}  // namespace principal
