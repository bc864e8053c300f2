// Text on its way into an XML document (the picture of a recording): whatever a folder holds
// (a meeting id, a gap's reason, a file name) must not end or forge markup.
#pragma once

#include <string>
#include <string_view>

namespace dibujo {

// `texto` fit for element content and for attribute values in double or single quotes: & < > " '
// as entities; control characters that XML 1.0 forbids even as references, and bytes that are
// not UTF-8, as U+FFFD.
std::string escapar_xml(std::string_view texto);

}  // namespace dibujo
