// How many allocations this test program has made so far (operator new is replaced in
// asignaciones_test.cpp), to prove the hot paths allocate nothing.
#pragma once

#include <cstddef>

namespace mezclador::prueba {
std::size_t asignaciones();
}
