/*
 * Puts its own fsync, rename and pthread_create in front of the system's. Each one consults what
 * the test has set, then either fails with the chosen error or forwards to the real function. The
 * hooks and the noted paths share one mutex, while the count of threads to fail is atomic.
 */
#include "apoyo/fallos.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>

namespace apoyo::fallos {
namespace {

// Hooks are called without the lock held: a hook may itself sync or rename (filling a disk does).
std::mutex cerrojo;
std::function<int(const std::string&)> hook_sincronizar;
std::function<int(const std::string&, const std::string&)> hook_renombrar;
std::vector<std::string> vistos;
bool anotar = false;
std::atomic<int> hilos{0};

std::string ruta_de(int fd) {
  char enlace[64];
  std::snprintf(enlace, sizeof enlace, "/proc/self/fd/%d", fd);
  char ruta[4096];
  // readlink adds no terminating zero, so the length comes from its result.
  const ssize_t n = ::readlink(enlace, ruta, sizeof ruta);
  return n > 0 ? std::string(ruta, static_cast<std::size_t>(n)) : std::string();
}

template <class F>
F siguiente(const char* nombre) {
  // RTLD_NEXT searches the objects after this one; a plain lookup could find the wrapper itself,
  // which would then call itself without end.
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, nombre));
}

}  // namespace

void al_sincronizar(std::function<int(const std::string&)> hook) {
  std::lock_guard l(cerrojo);
  hook_sincronizar = std::move(hook);
}

void al_renombrar(std::function<int(const std::string&, const std::string&)> hook) {
  std::lock_guard l(cerrojo);
  hook_renombrar = std::move(hook);
}

void hilos_fallidos(int n) { hilos.store(n); }

void anotar_sincronizados() {
  std::lock_guard l(cerrojo);
  anotar = true;
}

std::vector<std::string> sincronizados() {
  std::lock_guard l(cerrojo);
  // Taken and emptied under one lock, so no path is lost or given twice. Noting stays on.
  return std::exchange(vistos, {});
}

void quitar() {
  std::lock_guard l(cerrojo);
  hook_sincronizar = nullptr;
  hook_renombrar = nullptr;
  anotar = false;
  vistos.clear();
  hilos.store(0);
}

}  // namespace apoyo::fallos

using namespace apoyo::fallos;

extern "C" int fsync(int fd) {
  static const auto real = siguiente<int (*)(int)>("fsync");
  const std::string ruta = ruta_de(fd);
  std::function<int(const std::string&)> hook;
  {
    std::lock_guard l(cerrojo);
    // Noted before the hook decides, so a refused fsync is listed too.
    if (anotar) vistos.push_back(ruta);
    // A copy, so the hook can be replaced while it runs; a call already under way may still use
    // the old one after quitar.
    hook = hook_sincronizar;
  }
  if (hook) {
    if (const int e = hook(ruta); e != 0) {
      errno = e;
      return -1;
    }
  }
  return real(fd);
}

extern "C" int rename(const char* origen, const char* destino) noexcept {
  static const auto real = siguiente<int (*)(const char*, const char*)>("rename");
  std::function<int(const std::string&, const std::string&)> hook;
  {
    std::lock_guard l(cerrojo);
    hook = hook_renombrar;
  }
  if (hook) {
    if (const int e = hook(origen, destino); e != 0) {
      errno = e;
      return -1;
    }
  }
  return real(origen, destino);
}

extern "C" int pthread_create(pthread_t* hilo, const pthread_attr_t* atributos, void* (*rutina)(void*),
                              void* argumento) noexcept {
  static const auto real =
      siguiente<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create");
  for (int n = hilos.load(); n > 0;) {
    // A failed exchange reloads n and the loop tests it again: with 2 set and three threads
    // starting at once, exactly two get EAGAIN. The error is returned, not put in errno, as
    // pthread_create does.
    if (hilos.compare_exchange_weak(n, n - 1)) return EAGAIN;
  }
  return real(hilo, atributos, rutina, argumento);
}
