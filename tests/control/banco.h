// Test bench of the control channel: a channel opened on a temporary folder with its own inbox,
// and a raw client that speaks the wire protocol byte for byte.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "apoyo/proceso.h"
#include "comun/hilo_unido.h"
#include "control/buzon.h"
#include "control/canal.h"
#include "control/red.h"

namespace control::prueba {

using namespace std::chrono_literals;

inline const std::string kSecreto = "un-secreto-de-prueba-0123456789";

// A raw client: writes bytes, reads lines with a time limit.
struct Cliente {
  comun::Fd fd;
  std::string recibido;  // bytes read but not yet handed out as lines
  bool cerrado = false;  // the recorder closed its side

  explicit Cliente(std::uint16_t puerto) {
    auto s = red::conectar_bucle_local(puerto);
    EXPECT_TRUE(s) << (s ? "" : s.error().mensaje);
    if (s) fd = std::move(*s);
  }

  void escribir(std::string_view bytes) const { EXPECT_TRUE(red::enviar_todo(fd.get(), bytes)); }
  void saludar(std::string_view secreto = kSecreto) const {
    escribir("{\"hola\":\"" + std::string(secreto) + "\"}\n");
  }

  // Reads once, up to `limite`; false when nothing came (or the stream ended).
  bool leer_algo(std::chrono::milliseconds limite) {
    pollfd p{fd.get(), POLLIN, 0};
    if (cerrado || ::poll(&p, 1, static_cast<int>(limite.count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) {
      cerrado = true;
      return false;
    }
    recibido.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // The next line without its "\n"; nothing when the stream ended or `limite` passed.
  std::optional<std::string> linea(std::chrono::milliseconds limite = 5000ms) {
    const auto hasta = std::chrono::steady_clock::now() + limite;
    for (;;) {
      if (auto fin = recibido.find('\n'); fin != std::string::npos) {
        std::string l = recibido.substr(0, fin);
        recibido.erase(0, fin + 1);
        return l;
      }
      const auto queda = std::chrono::duration_cast<std::chrono::milliseconds>(hasta - std::chrono::steady_clock::now());
      if (queda <= 0ms || !leer_algo(queda)) return std::nullopt;
    }
  }

  // True when the recorder ends the stream within `limite` with no more bytes than already read.
  bool termina_sin_mas(std::chrono::milliseconds limite = 5000ms) {
    const std::size_t antes = recibido.size();
    const auto hasta = std::chrono::steady_clock::now() + limite;
    while (!cerrado && std::chrono::steady_clock::now() < hasta)
      leer_algo(std::chrono::duration_cast<std::chrono::milliseconds>(hasta - std::chrono::steady_clock::now()));
    return cerrado && recibido.size() == antes;
  }
};

// A channel on a fresh folder, with the inbox the engine would read.
struct Banco {
  apoyo::CarpetaTemporal carpeta;
  Buzon buzon = crear_buzon();
  Canal canal;

  Banco() {
    auto c = Canal::abrir(carpeta.ruta, kSecreto, buzon.remitente);
    if (!c) ADD_FAILURE() << c.error().mensaje;
    else canal = std::move(*c);
  }

  std::optional<Mensaje> siguiente(std::chrono::milliseconds limite = 5000ms) {
    return buzon.receptor.esperar_hasta(std::chrono::steady_clock::now() + limite);
  }

  template <class T>
  T esperar(std::chrono::milliseconds limite = 5000ms) {
    auto m = siguiente(limite);
    if (!m) {
      ADD_FAILURE() << "no message";
      return T{};
    }
    if (!std::holds_alternative<T>(*m)) {
      ADD_FAILURE() << "unexpected message of kind " << m->index();
      return T{};
    }
    return std::get<T>(std::move(*m));
  }

  // A client past the handshake; returns it once the engine has been told.
  Cliente admitido() {
    Cliente c(canal.puerto);
    c.saludar();
    esperar<Conectada>();
    return c;
  }
};

// A stand-in for the engine loop: answers every command with {"id":…,"ok":true,"orden":…} to the
// connection that asked (the command "mala" with "ok":false and an "error"), optionally emits an event every `cada`, and keeps what it was told.
struct MotorDePrueba {
  Banco& banco;
  std::mutex mutex;
  std::vector<std::string> visto;  // "orden {name}", "conectada {n}", "desconectada {n} {adios}"
  comun::HiloUnido hilo;

  explicit MotorDePrueba(Banco& b, std::optional<std::chrono::milliseconds> cada = std::nullopt) : banco(b) {
    hilo = comun::HiloUnido([this, cada](comun::Parada parar) {
      auto proximo = std::chrono::steady_clock::now();
      int eventos = 0;
      while (!parar.pedida()) {
        const auto limite = cada ? proximo : std::chrono::steady_clock::now() + 20ms;
        if (auto m = banco.buzon.receptor.esperar_hasta(limite)) atender(*m);
        if (cada && std::chrono::steady_clock::now() >= proximo) {
          banco.canal.emitir("medida", {{"n", eventos++}});
          proximo += *cada;
        }
      }
    });
  }

  void atender(const Mensaje& m) {
    std::lock_guard lock(mutex);
    if (const auto* o = std::get_if<Orden>(&m)) {
      visto.push_back("orden " + o->orden);
      const comun::Json respuesta = o->orden == "mala"
                                        ? comun::Json{{"error", "no me gusta"}, {"id", o->id}, {"ok", false}}
                                        : comun::Json{{"id", o->id}, {"ok", true}, {"orden", o->orden}};
      banco.canal.enviar(o->conexion, comun::compacto(respuesta) + "\n");
    } else if (const auto* c = std::get_if<Conectada>(&m)) {
      visto.push_back("conectada " + std::to_string(c->conexion));
    } else if (const auto* d = std::get_if<Desconectada>(&m)) {
      visto.push_back("desconectada " + std::to_string(d->conexion) + (d->adios ? " adios" : ""));
    }
  }

  std::vector<std::string> lo_visto() {
    std::lock_guard lock(mutex);
    return visto;
  }

  // What it was told, once it holds at least `cuantos` entries (or 5 s passed).
  std::vector<std::string> lo_visto(std::size_t cuantos) {
    for (int i = 0; i < 500 && lo_visto().size() < cuantos; ++i) std::this_thread::sleep_for(10ms);
    return lo_visto();
  }
};

// A live process of this user whose program is named kesp-captura (a copy of sleep), to stand
// for the recorder in the canal.json of a channel served by a test.
struct Suplente {
  apoyo::CarpetaTemporal dir;
  apoyo::Hijo hijo;
  Suplente() {
    const auto programa = std::filesystem::path(dir.ruta) / "kesp-captura";
    std::filesystem::copy_file("/bin/sleep", programa);
    hijo = apoyo::lanzar({programa.string(), "600"});
  }
};

inline const Suplente& suplente() {
  static const Suplente s;
  return s;
}

inline void publicar(const std::string& carpeta, pid_t pid, std::uint16_t puerto) {
  apoyo::escribir_archivo(carpeta + "/canal.json",
                          "{\"pid\":" + std::to_string(pid) + ",\"puerto\":" + std::to_string(puerto) + "}");
}

// A channel served by this test, published as if the stand-in recorder served it.
struct BancoPublicado : Banco {
  BancoPublicado() { publicar(carpeta.ruta, suplente().hijo.pid, canal.puerto); }
};

}  // namespace control::prueba
