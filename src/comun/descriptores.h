// The process's limit of open descriptors. Each admitted control connection holds three, and a
// recording must always be able to open its next chunk file, so the recorder runs with the soft
// limit at the hard one (1024 by default on many systems, a few thousand more allowed).
#pragma once

namespace comun {

// Raises the soft limit of open descriptors to the hard limit (or to the largest value the
// system takes below it); nothing changes on failure. The program never uses select(2), the one
// interface that breaks above 1024.
void subir_limite_de_descriptores();

}  // namespace comun
