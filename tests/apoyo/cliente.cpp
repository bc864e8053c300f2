/*
 * Speaks newline-delimited JSON with a recorder over a loopback TCP socket. Waiting is built on
 * leer, which cuts lines out of pendiente and stores events in eventos; leer_hasta repeats it
 * until a predicate holds, and the waits for replies, events and states are such predicates. A
 * line read while waiting for another is consumed: an event can still be found in eventos, any
 * other line is gone. conectar comes first, as it opens the socket and sends the secret.
 */
#include "apoyo/cliente.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "apoyo/esquema.h"
#include "apoyo/proceso.h"

#include <gtest/gtest.h>

namespace apoyo {

using Reloj = std::chrono::steady_clock;

std::optional<Cliente> Cliente::conectar(const std::string& carpeta, const std::string& secreto, Milis espera) {
  const auto hasta = Reloj::now() + espera;
  const std::string ruta = carpeta + "/canal.json";
  for (;;) {
    std::error_code ec;
    if (std::filesystem::exists(ruta, ec)) {
      // Parsed without exceptions: empty or half-written text gives a discarded value, which is
      // not an object, so the next round reads the file again.
      const auto canal = comun::Json::parse(leer_archivo(ruta), nullptr, false);
      if (canal.is_object() && canal.contains("puerto")) {
        KESP_EXPECT_ESQUEMA(canal, "Canal");
        Cliente c;
        c.fd = comun::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in dir{};
        dir.sin_family = AF_INET;
        dir.sin_port = htons(canal["puerto"].get<std::uint16_t>());
        dir.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(c.fd.get(), reinterpret_cast<sockaddr*>(&dir), sizeof dir) == 0) {
          c.enviar({{"hola", secreto}});
          return c;
        }
      }
    }
    // Tested after the attempt, so even a wait of zero makes one try.
    if (Reloj::now() > hasta) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

void Cliente::enviar_linea(std::string linea) {
  linea += "\n";
  std::string_view resto = linea;
  while (!resto.empty()) {
    // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test binary.
    const ssize_t n = ::send(fd.get(), resto.data(), resto.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    resto.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<Linea> Cliente::leer(Milis limite) {
  const auto hasta = Reloj::now() + limite;
  for (;;) {
    // Buffered lines come before the clock and the socket: one recv that brings three lines feeds
    // three calls.
    if (const auto fin = pendiente.find('\n'); fin != std::string::npos) {
      Linea l{pendiente.substr(0, fin), {}};
      pendiente.erase(0, fin + 1);
      l.valor = comun::Json::parse(l.texto, nullptr, false);
      // Every line the recorder sends, in every test that talks to it, is what the schema says.
      KESP_EXPECT_ESQUEMA(l.valor, "LineaDelGrabador");
      if (l.valor.is_object() && l.valor.contains("evento")) eventos.push_back(l);
      return l;
    }
    const auto queda = std::chrono::duration_cast<Milis>(hasta - Reloj::now()).count();
    if (queda <= 0) return std::nullopt;
    pollfd p{fd.get(), POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the time left decides.
    if (::poll(&p, 1, static_cast<int>(queda)) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    pendiente.append(buf, static_cast<std::size_t>(n));
  }
}

bool Cliente::cerrado(Milis limite) {
  const auto hasta = Reloj::now() + limite;
  while (Reloj::now() < hasta) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return true;
    // Kept for a later leer, which can still return the lines sent before the close.
    pendiente.append(buf, static_cast<std::size_t>(n));
  }
  return false;
}

std::optional<comun::Json> Cliente::leer_hasta(const std::function<bool(const comun::Json&)>& buscada,
                                               Milis limite) {
  const auto hasta = Reloj::now() + limite;
  for (;;) {
    // The limit covers the whole wait: after 3 s of other lines out of 10 s, the next read gets 7
    // s.
    const auto queda = std::chrono::duration_cast<Milis>(hasta - Reloj::now());
    if (queda.count() <= 0) return std::nullopt;
    auto l = leer(queda);
    if (!l) return std::nullopt;
    if (l->valor.is_object() && buscada(l->valor)) return l->valor;
  }
}

std::optional<comun::Json> Cliente::esperar_evento(const std::string& nombre, Milis limite) {
  auto e = leer_hasta([&](const comun::Json& v) { return v.value("evento", "") == nombre; }, limite);
  if (!e) return std::nullopt;
  return (*e)["datos"];
}

std::optional<comun::Json> Cliente::pedir(const std::string& orden, comun::Json args, Milis limite) {
  // A caller-given "id" (a device for "elegirEntrada") is kept and matched as the reply's id.
  if (!args.contains("id")) args["id"] = siguiente_id++;
  const comun::Json id = args["id"];
  args["orden"] = orden;
  enviar(args);
  // Events are ruled out first, so one that carries an equal "id" is not taken for the reply. Ids
  // are compared as JSON values, so numbers and strings both work.
  return leer_hasta([&](const comun::Json& v) { return !v.contains("evento") && v.contains("id") && v["id"] == id; },
                    limite);
}

std::vector<comun::Json> Cliente::vistos(const std::string& nombre) const {
  std::vector<comun::Json> r;
  for (const auto& e : eventos)
    if (e.valor.value("evento", "") == nombre) r.push_back(e.valor["datos"]);
  return r;
}

// Looks only at lines not yet consumed; a state already stored in eventos does not count.
bool Cliente::esperar_estado(const std::string& fuente, const std::string& estado, Milis limite) {
  return leer_hasta(
             [&](const comun::Json& v) {
               return v.value("evento", "") == "estado" && v["datos"][fuente]["estado"] == estado;
             },
             limite)
      .has_value();
}

}  // namespace apoyo
