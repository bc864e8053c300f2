// The one JSON writer of every value the program prints or sends: compact, one line, object
// members in ascending byte order of their keys, non-finite numbers as null, UTF-8 kept as is.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace comun {

// nlohmann::json keeps its object members in a std::map, so the keys are already sorted
// by byte value; the writer only fixes the compact form and the handling of bad UTF-8.
using Json = nlohmann::json;

std::string compacto(const Json& valor);

}  // namespace comun
