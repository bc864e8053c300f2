// The power watch: a thread "energia" that tells the engine the machine is about to sleep
// (holding the sleep back until the engine has sealed, 1.5 s at most), that it has woken, and that
// it is shutting down (3 s at most); and that keeps the machine from idling to sleep while asked
// to. It reaches the engine only through the inbox, its log lines as `control::Nota`.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "control/buzon.h"

namespace energia::so {

inline constexpr std::chrono::milliseconds kEsperaSuspender{1500};
inline constexpr std::chrono::milliseconds kEsperaApagar{3000};

// How the watch names itself to the system, and why it holds the machine back.
inline constexpr const char* kQuien = "KESP KESP";
inline constexpr const char* kPorque = "grabando / recording";

class Vigia {
 public:
  // Starts the thread. What cannot be watched (no system bus, no power service) is reported once
  // to `motor` as a note, and the watch goes on with what it has.
  explicit Vigia(control::Remitente motor);
  // Stops the thread and lets go of everything it holds.
  ~Vigia();
  Vigia(const Vigia&) = delete;
  Vigia& operator=(const Vigia&) = delete;

  // true: keep the machine from idling to sleep; false: let it again. Never waits: the watch's
  // thread does the talking to the system, and reports once which holds it took.
  void impedir_reposo(bool impedir);

  // What the thread shares with its owner.
  struct Comun;

 private:
  std::unique_ptr<Comun> comun_;
  std::thread hilo_;
};

// The process's own watch, started by `vigilar`; none before it.
Vigia* vigia_del_proceso();

}  // namespace energia::so
