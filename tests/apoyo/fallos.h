// System calls a test can watch or make fail: `fsync`, `rename` and `pthread_create` are
// interposed in any test binary that uses this file. A full disk at one exact moment, a rename
// refused by the file system, a thread that cannot start: none can be had on demand otherwise.
// Without a hook set, each call goes straight to the system.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace apoyo::fallos {

// Called with the path of the descriptor before each fsync; a non-zero return is the errno the
// fsync fails with (the real one is then not made).
void al_sincronizar(std::function<int(const std::string& ruta)> hook);
// Called before each rename; a non-zero return is the errno the rename fails with.
void al_renombrar(std::function<int(const std::string& origen, const std::string& destino)> hook);
// The next `n` thread starts fail with EAGAIN.
void hilos_fallidos(int n);
// From now on, the path of every fsync is kept (until `quitar`).
void anotar_sincronizados();
// The paths fsync was called on since the last call, in order.
std::vector<std::string> sincronizados();
// All hooks off.
void quitar();

// Unhooks everything when the test ends, whatever it asserted.
struct Quitar {
  ~Quitar() { quitar(); }
};

}  // namespace apoyo::fallos
