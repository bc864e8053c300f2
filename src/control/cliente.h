// The command-line client of the control channel (tools/kesp-cliente): finds a running recorder
// through "canal.json", authenticates with the shared secret, sends commands, prints every reply
// and event as one JSON line, and may follow events for a while. Shell developers use it by hand;
// our tests and demos use it to drive a recorder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "comun/error.h"
#include "comun/json.h"
#include "control/publicado.h"

namespace control::cliente {

// Exit statuses of the client.
inline constexpr int kBien = 0;
inline constexpr int kFallo = 1;          // no canal.json, no recorder behind it, no reply, read or write error
inline constexpr int kUso = 2;            // bad arguments or no secret in the environment
inline constexpr int kCerradaPorElGrabador = 3;
inline constexpr int kRechazada = 4;      // the recorder answered a command with "ok":false
// A recorder crowded by silent connections closes the oldest of them to make room, which may be
// ours if our hello had not reached it yet: a connection closed before anything came back is
// made again, this many times in all.
inline constexpr int kIntentos = 4;
// Ended by a signal (Ctrl-C: 130, SIGTERM: 143), as a shell reports it.
inline constexpr int por_senal(int senal) { return 128 + senal; }

struct Opciones {
  std::filesystem::path carpeta;
  std::vector<std::string> ordenes;  // as given: a JSON object or a bare command name
  bool seguir = false;               // keep printing events after the commands
  std::optional<std::chrono::milliseconds> durante;  // follow for this long (implies `seguir`)
  std::chrono::milliseconds espera{10000};           // the longest wait for one reply
  bool despedirse = true;                            // say "adios" before leaving
  bool ver = false;  // a live view instead of JSON lines, when the output is a terminal
  bool ayuda = false;
};

inline constexpr std::string_view kAyuda =
    "uso: kesp-cliente CARPETA [ORDEN...] [--seguir] [--ver] [--durante S] [--espera S] [--sin-adios]\n"
    "  CARPETA      carpeta de la grabación (la que tiene canal.json)\n"
    "  ORDEN        un objeto JSON ('{\"orden\":\"pausar\"}') o el nombre de una orden (pausar)\n"
    "  --seguir     tras las órdenes, seguir mostrando eventos hasta Ctrl-C\n"
    "  --ver        seguir la grabación en una vista que se redibuja (niveles, estado, sucesos);\n"
    "               si la salida no es un terminal, líneas JSON como siempre\n"
    "  --durante S  seguir mostrando eventos S segundos\n"
    "  --espera S   esperar cada respuesta como mucho S segundos (10)\n"
    "  --sin-adios  irse sin despedirse (el grabador lo toma por una carcasa caída)\n"
    "El secreto se toma de KESPKESP_SECRETO.\n"
    "Estado de salida: 0 bien; 1 sin grabador, sin respuesta o error de lectura; 2 uso;\n"
    "3 el grabador cerró la conexión; 4 una orden rechazada (\"ok\":false); 130 Ctrl-C.\n";

// Reads the arguments after the program name; the error is the text for standard error.
comun::Resultado<Opciones> leer_argumentos(std::span<const std::string_view> argumentos);

// The request of one command argument: a JSON object as given, or {"orden": name} for a bare
// name; "id" is set to `id` when the request has none, so that its reply can be recognised.
comun::Resultado<comun::Json> peticion(std::string_view argumento, std::uint64_t id);

// One whole session; returns the exit status. Replies and events go to `salida`, one compact JSON
// line each; errors to `errores` as "kesp-cliente: {message}". A signal number in `senal` ends
// it early, with "adios" said, and status por_senal(senal).
int ejecutar(const Opciones& opciones, std::string_view secreto, std::FILE* salida, std::FILE* errores,
             const std::atomic<int>& senal);

}  // namespace control::cliente
