// Names for the program's threads. Linux keeps at most 15 bytes of a thread name and macOS 63,
// and both refuse a longer one outright, so long names are shortened here instead of being lost.
#pragma once

#include <string>
#include <string_view>

namespace comun {

#if defined(__APPLE__)
inline constexpr std::size_t kLargoNombreHilo = 63;
#else
inline constexpr std::size_t kLargoNombreHilo = 15;
#endif

// The name as the system will keep it: unchanged when it fits; otherwise the longest
// alphabetic word is cut one letter at a time, so numbers (connection, source) survive.
std::string nombre_de_hilo(std::string_view nombre);

// Names the calling thread (the platform's half); a failure is ignored (a name is a diagnostic
// aid only).
void nombrar_hilo(std::string_view nombre);

}  // namespace comun
