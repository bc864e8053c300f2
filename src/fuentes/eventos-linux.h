// libpulse's events, run on one thread of ours. libpulse's own threaded loop writes to a pipe
// whenever one of its events is enabled or moved, even from its own thread, and reads the pipe
// back on its next turn: three system calls and an extra turn for every packet the server sends.
// This loop wakes its thread only when another thread changes an event while the loop sleeps.
//
// The contract is libpulse's threaded loop's: every call into libpulse from another thread holds
// the loop's lock (recursive), callbacks run on the loop's thread with the lock held, and a
// thread that waits for a callback's result waits here with the lock held once.
#pragma once

#include <pulse/mainloop-api.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace fuentes::captura::pulse {

struct Eventos;  // the events and the thread's state, in the .cpp

class BucleDeEventos {
 public:
  // Starts the thread, named `hilo`; nullptr when it cannot start. With a `pausa`, descriptors
  // are served at most once per pause while no thread waits in `esperar_hasta`: what arrives
  // meanwhile waits in its descriptor and is served together with the rest.
  static std::unique_ptr<BucleDeEventos> arrancar(std::string hilo, std::chrono::microseconds pausa = {});
  // Stops and joins the thread. Whatever used `api()` (a context) must be gone already.
  ~BucleDeEventos();
  BucleDeEventos(const BucleDeEventos&) = delete;
  BucleDeEventos& operator=(const BucleDeEventos&) = delete;

  pa_mainloop_api* api();

  void lock();
  void unlock();
  // With the lock held once: until `avisar` (or a spurious wake-up). False once `limite` passed.
  bool esperar_hasta(std::chrono::steady_clock::time_point limite);
  void avisar();

 private:
  BucleDeEventos();
  void correr();

  std::unique_ptr<Eventos> eventos_;
  std::condition_variable_any aviso_;
  std::thread hilo_;
};

}  // namespace fuentes::captura::pulse
