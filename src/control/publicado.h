// What a recorder publishes of itself in its folder's "canal.json" (process id and port), read
// by those who look for it: the client before it trusts the port with the secret, the picture
// of a folder to tell whether it is being recorded.
#pragma once

#include <cstdint>
#include <filesystem>

#include "comun/error.h"

namespace control::cliente {

// What carpeta/canal.json publishes.
struct Publicado {
  std::uint32_t pid = 0;
  std::uint16_t puerto = 0;
};
comun::Resultado<Publicado> leer_canal(const std::filesystem::path& carpeta);
comun::Resultado<std::uint16_t> leer_puerto(const std::filesystem::path& carpeta);

// Whether the secret may go to the port of `publicado`: its process is alive, runs as this user
// and is a recorder ("kesp-captura"). "canal.json" outlives its recorder, and a port left behind
// may be anyone's by now. The error says why not.
comun::Resultado<void> comprobar_grabador(const Publicado& publicado);

}  // namespace control::cliente
