// The simulated macOS behind the stand-in headers: what the tests set up (devices, processes,
// power notices) and what they read back (taps and aggregates as described, live objects, the
// order things were torn down in). One process-wide system; `reiniciar` empties it.
#pragma once

#include <CoreAudio/CoreAudio.h>
#include <IOKit/pwr_mgt/IOPMLib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace simulado {

struct Aparato {
  AudioObjectID id = 0;
  std::string uid;  // empty: the UID cannot be read
  std::optional<std::string> nombre;
  std::vector<UInt32> entradas;  // channels of each input stream
  std::vector<UInt32> salidas;   // channels of each output stream
  AudioStreamBasicDescription formato{48000.0, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat, 8, 1, 8, 2, 32, 0};
  std::optional<UInt32> fuente;  // 'ssrc' of the output: 'ispk', 'hdpn', …
  bool vivo = true;
  float valor = 0.1f;  // every sample it delivers…
  std::vector<float> valores;  // …or, when given, every sample of each input stream
  bool agregado = false;  // made by AudioHardwareCreateAggregateDevice: delivers `valor_tap`
  // An aggregate's input streams: those of its sub-device first (delivering `valor`), then the tap's.
  std::size_t flujos_del_subdispositivo = 0;
  std::string uuid_tap;
  bool autoarranque = false;  // "tapautostart": runs only while a process the tap takes plays
};

struct Proceso {
  AudioObjectID objeto = 0;
  std::optional<std::int32_t> pid;  // absent: 'ppid' cannot be read
  bool suena = false;               // 'piro'
};

// A tap as it was described when created.
struct Tap {
  AudioObjectID id = 0;
  std::vector<std::int32_t> excluidos;  // process objects
  bool global = false;
  std::string uid_salida;
  long flujo = -1;
  std::string nombre;
  bool privado = false;
  std::string uuid;
};

// The whole system. Lock `cerrojo()` while touching it from a test thread with captures running.
struct Sistema {
  std::vector<Aparato> aparatos;
  std::optional<AudioObjectID> entrada, salida;  // the defaults; absent: the read fails
  std::vector<Proceso> procesos;
  std::optional<OSStatus> fallo_lista_de_procesos;
  bool con_taps = true;                           // a macOS of 14.2 or later
  std::optional<OSStatus> fallo_tap, fallo_agregado;  // what creating one answers instead
  std::map<std::int32_t, std::int32_t> padres;    // pid → parent, for proc_pidinfo
  std::set<std::int32_t> ajenos;                  // processes of another user
  std::uint64_t huella = 123456789;               // the physical footprint of proc_pid_rusage
  long permiso_microfono = 3;                     // AVAuthorizationStatus: 3 authorized
  std::uint64_t dormido_ns = 0;                   // time asleep: the continuous clock's lead

  // Read back:
  std::vector<Tap> taps;                       // live taps
  std::vector<nlohmann::json> agregados;       // live aggregates as described, with "id"
  std::vector<std::string> claves_del_agregado;  // the last aggregate's keys in the order given
  std::vector<std::string> sucesos;            // "tap+ N", "tap- N", "agregado+ N", "agregado- N", "start N", "stop N"
  std::vector<std::int32_t> descripciones_vivas;  // CATapDescription objects not yet released
};

Sistema& sistema();
void reiniciar();
std::mutex& cerrojo();

// A change of the system as a client of the sound server sees it: CoreAudio tells its clients
// through notifications on a run loop, the main thread's unless kAudioHardwarePropertyRunLoop is
// set to none (then on a thread of its own). The first runs nowhere in a command-line program:
// until then, what the program reads stays as it was.
void cambiar(const std::function<void(Sistema&)>& cambio);
bool avisos_en_hilo_propio();

// A new CATapDescription object describing `tap` (as kAudioTapPropertyDescription hands one out:
// the caller releases it), and the tap a description describes.
const void* descripcion_de(const Tap& tap);
std::optional<Tap> tap_de(const void* descripcion);

// Calls every started I/O procedure once with `tramas` frames from its device's input streams
// (an aggregate delivers what its output device's `valor_tap` says), on the calling thread.
void entregar(std::size_t tramas);
inline float valor_tap = 0.0f;

// CoreFoundation objects created and not yet freed (the immortal booleans not counted).
long objetos_vivos();

// Power: sends a message to the callback registered with IORegisterForSystemPower, on the thread
// that runs its run loop; false when none runs yet.
bool avisar_energia(std::uint32_t mensaje, std::intptr_t argumento);
bool energia_registrada();
// The arguments IOAllowPowerChange was called with, in order, with when.
struct Permiso {
  std::intptr_t argumento;
  std::chrono::steady_clock::time_point cuando;
};
std::vector<Permiso> permisos();
// The assertions held now: id → {type, name, level}.
struct Asercion {
  std::string tipo, nombre;
  IOPMAssertionLevel nivel;
};
std::map<IOPMAssertionID, Asercion> aserciones();

}  // namespace simulado
