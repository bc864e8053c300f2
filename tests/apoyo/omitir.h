// A test that proves a main promise (a full disk on a real tmpfs, an outside reader) may skip
// itself where its resource is truly absent, but never in CI (CI=true): there a skip hides a
// promise nobody checked, so it fails instead.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace apoyo {

inline bool en_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

}  // namespace apoyo

// Skips the calling test, saying why (`motivo` may be a chain of `<<`); with CI=true fails it.
#define KESP_OMITIR(motivo)                                              \
  do {                                                                   \
    if (::apoyo::en_ci()) FAIL() << "CI=true: no se puede omitir: " << motivo; \
    GTEST_SKIP() << motivo;                                              \
  } while (0)
