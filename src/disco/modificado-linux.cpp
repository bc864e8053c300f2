/*
 * Linux keeps the modification time in st_mtim, with nanosecond resolution.
 */
#include "disco/modificado.h"

namespace disco {

timespec modificado(const struct stat& st) { return st.st_mtim; }

}  // namespace disco
