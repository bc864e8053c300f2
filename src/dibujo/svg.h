// The picture of a recording as one self-contained SVG: a header (meeting, state, captured and
// sealed time), one row per part with its chunks as blocks on a shared wall-clock axis (details
// in tooltips) and the level of its decoded audio, the gaps as marked spans with their reason
// and length, stretches where nothing was recorded, and the notes on a crash's leftovers.
//
// Elements carry their facts for programs too: class "parte", "trozo" and "hueco" with data-*
// attributes (data-parte, data-indice, data-ms, data-bytes, data-estado; data-id, data-motivo,
// data-posicion-ms, data-duracion-ms).
#pragma once

#include <string>

#include "dibujo/grabacion.h"

namespace dibujo {

std::string svg(const Grabacion& g);

}  // namespace dibujo
