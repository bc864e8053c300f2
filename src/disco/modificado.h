// A file's modification time from its stat record: Linux and macOS name the field differently.
#pragma once

#include <sys/stat.h>

#include <ctime>

namespace disco {

timespec modificado(const struct stat& st);

}  // namespace disco
