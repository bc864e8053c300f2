#include "control/canal.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "comun/hilo.h"
#include "control/aforo.h"
#include "control/red.h"
#include "disco/atomico.h"

namespace control {

namespace {

// Start-up broadcasts held for the first connection: half a queue, so its first lines all fit.
constexpr std::size_t kDeArranque = kCapacidadCola / 2;

// Thread "canal": accepts for the rest of the process; every accepted socket gets a number.
void aceptar_siempre(comun::Fd escucha, std::shared_ptr<Conexiones> conexiones,
                     std::shared_ptr<const std::string> secreto, Remitente motor) {
  comun::nombrar_hilo("canal");
  const auto aforo = std::make_shared<Aforo>();
  for (std::uint64_t n = 1;; ++n) {
    comun::Resultado<comun::Fd> socket = red::aceptar(escucha.get());
    while (!socket) {
      // EINTR and a client that gave up are retried at once; anything else (out of descriptors)
      // pauses briefly, so a persistent error cannot spin a core the engine needs.
      if (socket.error().codigo != EINTR && socket.error().codigo != ECONNABORTED)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      socket = red::aceptar(escucha.get());
    }
    // Over the cap the socket is closed here, before any thread or duplicate exists for it.
    auto plaza = Plaza::tomar(aforo, socket->get());
    if (!plaza) continue;
    try {
      std::thread(atender, std::move(*socket), n, std::move(plaza), conexiones, secreto, motor).detach();
    } catch (const std::system_error&) {
      // Dropped with the thread's arguments: the socket is closed, nothing is reported.
    }
  }
}

}  // namespace

comun::Resultado<Canal> Canal::abrir(const std::filesystem::path& carpeta, std::string secreto,
                                     Remitente motor) {
  auto escucha = red::escuchar_en_bucle_local();
  if (!escucha) return comun::fallo(escucha.error());
  auto puerto = red::puerto_de(escucha->get());
  if (!puerto) return comun::fallo(puerto.error());

  Canal canal{std::make_shared<Conexiones>(), *puerto};
  const comun::Json descubrimiento = {{"pid", static_cast<std::uint32_t>(::getpid())}, {"puerto", *puerto}};
  if (auto r = disco::escribir_atomico(carpeta, kArchivoCanal, comun::compacto(descubrimiento)); !r)
    return comun::fallo(r.error());

  try {
    std::thread(aceptar_siempre, std::move(*escucha), canal.conexiones,
                std::make_shared<const std::string>(std::move(secreto)), std::move(motor))
        .detach();
  } catch (const std::system_error& e) {
    return comun::fallo(comun::Error::del_sistema(e.code().value(), "hilo canal"));
  }
  return canal;
}

void Canal::emitir(std::string_view evento, comun::Json datos) const {
  // Members in ascending key order: "datos" before "evento".
  std::string linea = "{\"datos\":";
  linea += comun::compacto(datos);
  linea += ",\"evento\":";
  linea += comun::compacto(comun::Json(evento));
  linea += "}\n";
  enviar(std::nullopt, std::move(linea));
}

// Hot path: one allocation per line (the shared text); each connection costs a pointer copy.
void Canal::enviar(std::optional<std::uint64_t> destino, std::string linea) const {
  if (!conexiones) return;
  const auto compartida = std::make_shared<const std::string>(std::move(linea));
  std::lock_guard lock(conexiones->mutex);
  auto& l = conexiones->lista;
  if (!destino && l.empty() && conexiones->arrancando) {
    if (conexiones->de_arranque.size() < kDeArranque) conexiones->de_arranque.push_back(compartida);
    return;
  }
  std::erase_if(l, [&](Conexion& c) {
    if (destino && *destino != c.numero) return false;
    if (c.cola.ofrecer(compartida) == Oferta::Tomada) return false;
    // Full or closed: the shutdown reaches every handle, so its reader sees the end at once.
    ::shutdown(c.socket.get(), SHUT_RDWR);
    return true;
  });
}

void Canal::arrancado() const {
  if (!conexiones) return;
  std::lock_guard lock(conexiones->mutex);
  conexiones->arrancando = false;
}

void Canal::cerrar() const {
  if (!conexiones) return;
  std::vector<Conexion> todas;
  {
    std::lock_guard lock(conexiones->mutex);
    todas.swap(conexiones->lista);
  }
  for (Conexion& c : todas) {
    { EmisorCola cerrada = std::move(c.cola); }  // the writer flushes what is queued, then ends
    ::shutdown(c.socket.get(), SHUT_RD);         // the reader sees the end of the stream
    c.socket.cerrar();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

std::size_t Canal::cuantas() const {
  if (!conexiones) return 0;
  std::lock_guard lock(conexiones->mutex);
  return conexiones->lista.size();
}

}  // namespace control
