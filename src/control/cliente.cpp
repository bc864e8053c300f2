#include "control/cliente.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "comun/escapar.h"
#include "comun/fd.h"
#include "control/canal.h"
#include "disco/leer.h"
#include "control/pantalla.h"
#include "control/vista.h"
#include "control/lineas.h"
#include "control/peticion.h"
#include "control/proceso.h"
#include "control/red.h"
#include "main/argumentos.h"

namespace control::cliente {

namespace {

using Reloj = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kMaximoRespuesta = 64u << 20;  // replies are never this long; a bound all the same
constexpr milliseconds kPaso{100};                  // how often a wait looks at `senal`
constexpr milliseconds kRedibujo{100};              // the live view's frame interval
// The live view asks for a snapshot this often: a pause or a device change made by another
// client reaches it through no event of its own.
constexpr milliseconds kPreguntaDeLaVista{1000};
constexpr int kOtraVez = -1;  // `cerrada` when another attempt is due

std::uint64_t ahora_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::optional<milliseconds> leer_segundos(std::string_view texto) {
  const auto s = principal::leer_decimal(texto);
  if (!s || *s < 0 || *s > 1e9) return std::nullopt;
  return milliseconds(static_cast<std::int64_t>(std::llround(*s * 1000)));
}

// The connection to the recorder and what it does with the lines that come back.
struct Sesion {
  comun::Fd socket;
  LectorDeLineas lector;
  std::FILE* salida;
  std::FILE* errores;
  bool algo_recibido = false;
  bool reintentable = false;  // a close before anything came back calls for another attempt
  vista::Vista* vista = nullptr;  // with `pantalla`: lines go to the live view, not to `salida`
  Pantalla* pantalla = nullptr;
  Reloj::time_point dibujado{};

  void refrescar() {
    if (!pantalla || Reloj::now() - dibujado < kRedibujo) return;
    dibujado = Reloj::now();
    pantalla->dibujar(vista->lineas(pantalla->ancho(), ahora_ms()));
  }

  enum class Espera { Linea, Plazo, Fin, Error, Interrumpida };

  // Waits up to `hasta` for the next line from the recorder, printing it. `ultima` holds it.
  Espera siguiente(Reloj::time_point hasta, const std::atomic<int>& senal, comun::Json& ultima) {
    for (;;) {
      if (senal.load() != 0) return Espera::Interrumpida;
      refrescar();
      if (!lector.hay_pendiente()) {
        const auto queda = std::chrono::duration_cast<milliseconds>(hasta - Reloj::now());
        if (queda <= milliseconds(0)) return Espera::Plazo;
        pollfd p{socket.get(), POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min(queda, kPaso).count()));
        if (n < 0 && errno != EINTR) return Espera::Error;
        if (n <= 0) continue;
      }
      std::string linea;
      switch (lector.leer(linea, kMaximoRespuesta)) {
        case Lectura::Fin: return Espera::Fin;
        case Lectura::Error: return Espera::Error;
        case Lectura::Linea: break;
      }
      // Nested deeper than any line of the recorder, a value would overflow the stack of the
      // (recursive) writer that prints it: it is taken for what is not JSON.
      const std::string_view texto = recortar_blancos(linea);
      if (profundidad(texto) <= kProfundidadMaxima)
        ultima = comun::Json::parse(texto, nullptr, /*allow_exceptions=*/false);
      else
        ultima = comun::Json(comun::Json::value_t::discarded);
      if (ultima.is_discarded()) {
        if (pantalla) vista->ajena(texto, ahora_ms());
        else fmt::print(errores, "kesp-cliente: línea que no es JSON: {}\n", comun::escapar_controles(texto.substr(0, 200)));
        continue;
      }
      algo_recibido = true;
      if (pantalla) {
        vista->recibir(ultima, ahora_ms());
        return Espera::Linea;
      }
      fmt::print(salida, "{}\n", comun::controles_en_json(comun::compacto(ultima)));
      std::fflush(salida);
      return Espera::Linea;
    }
  }
};

// The recorder never answers a hello: a connection closed before any line came back may have
// offered the wrong secret, or been one too many while others crowded the channel.
int cerrada(Sesion& s) {
  if (!s.algo_recibido && s.reintentable) return kOtraVez;
  fmt::print(s.errores, "kesp-cliente: el grabador cerró la conexión{}\n",
             s.algo_recibido ? "" : " antes de contestar al saludo");
  return kCerradaPorElGrabador;
}

int error_de_lectura(Sesion& s) {
  fmt::print(s.errores, "kesp-cliente: error al leer del grabador: {}\n", comun::Error::del_sistema(errno).mensaje);
  return kFallo;
}

bool es_respuesta_a(const comun::Json& v, const comun::Json& id) {
  return v.is_object() && !v.contains("evento") && v.contains("id") && v["id"] == id;
}

// Says goodbye, then waits (briefly) until the recorder has closed its side, so the farewell is
// handled before this process goes.
void despedirse(Sesion& s) {
  if (!red::enviar_todo(s.socket.get(), "{\"orden\":\"adios\"}\n")) return;
  ::shutdown(s.socket.get(), SHUT_WR);
  const auto hasta = Reloj::now() + milliseconds(2000);
  char basura[4096];
  pollfd p{s.socket.get(), POLLIN, 0};
  while (Reloj::now() < hasta && ::poll(&p, 1, 100) >= 0) {
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    if (::recv(s.socket.get(), basura, sizeof basura, 0) <= 0) return;
  }
}

}  // namespace

comun::Resultado<Opciones> leer_argumentos(std::span<const std::string_view> argumentos) {
  Opciones o;
  bool con_carpeta = false;
  for (std::size_t i = 0; i < argumentos.size(); ++i) {
    const std::string_view a = argumentos[i];
    const auto valor = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argumentos.size()) return std::nullopt;
      return argumentos[++i];
    };
    if (a == "-h" || a == "--help" || a == "--ayuda") {
      o.ayuda = true;
    } else if (a == "--seguir") {
      o.seguir = true;
    } else if (a == "--ver") {
      o.ver = true;
      o.seguir = true;
    } else if (a == "--sin-adios") {
      o.despedirse = false;
    } else if (a == "--durante" || a == "--espera") {
      const auto v = valor();
      const auto ms = v ? leer_segundos(*v) : std::nullopt;
      if (!ms) return comun::fallo(comun::Error::texto(fmt::format("{} necesita unos segundos (p. ej. 2.5)", a)));
      if (a == "--durante") {
        o.durante = *ms;
        o.seguir = true;
      } else {
        o.espera = *ms;
      }
    } else if (a.starts_with("--")) {
      return comun::fallo(comun::Error::texto(fmt::format("opción desconocida: {}", a)));
    } else if (!con_carpeta) {
      o.carpeta = std::string(a);
      con_carpeta = true;
    } else {
      o.ordenes.emplace_back(a);
    }
  }
  if (!con_carpeta && !o.ayuda) return comun::fallo(comun::Error::texto("falta la carpeta de la grabación"));
  if (o.ordenes.empty()) o.seguir = true;  // nothing to send: what else would it be for
  return o;
}

comun::Resultado<comun::Json> peticion(std::string_view argumento, std::uint64_t id) {
  const std::string_view a = recortar_blancos(argumento);
  comun::Json p;
  if (a.starts_with("{")) {
    if (profundidad(a) > kProfundidadMaxima)
      return comun::fallo(comun::Error::texto(fmt::format("anidada más de {} niveles: {}", kProfundidadMaxima,
                                                          comun::escapar_controles(argumento.substr(0, 200)))));
    p = comun::Json::parse(a, nullptr, /*allow_exceptions=*/false);
    if (!p.is_object())
      return comun::fallo(comun::Error::texto(fmt::format("no es un objeto JSON: {}", argumento)));
  } else if (!a.empty() && a.find_first_of(" \t\"{}[]") == std::string_view::npos) {
    p = {{"orden", a}};
  } else {
    return comun::fallo(comun::Error::texto(fmt::format("orden no válida: «{}»", argumento)));
  }
  if (!p.contains("id")) p["id"] = id;
  return p;
}

namespace {

struct Final {
  int estado;
  bool despedirse;  // the connection still works: say "adios" before leaving
};

// Everything after the hello: the commands and their replies, then the events if asked.
Final dialogar(const Opciones& o, const std::vector<comun::Json>& peticiones, Sesion& s,
                const std::atomic<int>& senal) {
  const auto fallo = [&](int estado, std::string_view mensaje) {
    fmt::print(s.errores, "kesp-cliente: {}\n", mensaje);
    return Final{estado, true};
  };
  const auto interrumpida = [&] { return Final{por_senal(senal.load()), true}; };
  comun::Json ultima;
  for (const comun::Json& p : peticiones) {
    if (!red::enviar_todo(s.socket.get(), comun::compacto(p) + "\n")) return {cerrada(s), false};
    if (p.value("orden", comun::Json()) == "adios") {
      // The recorder answers a farewell by closing: wait for that, then we are done.
      for (;;) {
        switch (s.siguiente(Reloj::now() + o.espera, senal, ultima)) {
          case Sesion::Espera::Linea: continue;
          case Sesion::Espera::Fin: return {kBien, false};
          case Sesion::Espera::Interrumpida: return {por_senal(senal.load()), false};
          case Sesion::Espera::Error: return {error_de_lectura(s), false};
          case Sesion::Espera::Plazo:
            return {fallo(kFallo, "el grabador no cerró la conexión tras «adios»").estado, false};
        }
      }
    }
    const auto hasta = Reloj::now() + o.espera;
    for (bool respondida = false; !respondida;) {
      switch (s.siguiente(hasta, senal, ultima)) {
        case Sesion::Espera::Linea: respondida = es_respuesta_a(ultima, p["id"]); break;
        case Sesion::Espera::Fin: return {cerrada(s), false};
        case Sesion::Espera::Error: return {error_de_lectura(s), true};
        case Sesion::Espera::Interrumpida: return interrumpida();
        case Sesion::Espera::Plazo:
          return fallo(kFallo, fmt::format("sin respuesta a {} en {} ms", comun::compacto(p), o.espera.count()));
      }
    }
    // A refusal ends the run: the commands after it may count on this one.
    if (ultima.value("ok", comun::Json()) != true) {
      const comun::Json error = ultima.value("error", comun::Json());
      return fallo(kRechazada, fmt::format("{} rechazada: {}", comun::controles_en_json(comun::compacto(p)),
                                           error.is_string() ? comun::escapar_controles(error.get<std::string>())
                                                             : comun::controles_en_json(comun::compacto(error))));
    }
  }

  if (o.seguir) {
    const auto hasta = o.durante ? Reloj::now() + *o.durante : Reloj::time_point::max();
    auto pregunta = Reloj::now();
    for (;;) {
      auto limite = hasta;
      if (s.pantalla) {
        if (Reloj::now() >= pregunta) {
          if (!red::enviar_todo(s.socket.get(), "{\"id\":\"vista\",\"orden\":\"estado\"}\n"))
            return {cerrada(s), false};
          pregunta = Reloj::now() + kPreguntaDeLaVista;
        }
        limite = std::min(hasta, pregunta);
      }
      switch (s.siguiente(limite, senal, ultima)) {
        case Sesion::Espera::Linea: break;
        case Sesion::Espera::Fin: return {cerrada(s), false};
        case Sesion::Espera::Error: return {error_de_lectura(s), true};
        case Sesion::Espera::Interrumpida: return interrumpida();
        case Sesion::Espera::Plazo:
          if (Reloj::now() >= hasta) return {kBien, true};
          break;
      }
    }
  }
  return {kBien, true};
}

// The same, and whatever goes wrong inside ends here as a failure, so that the terminal of the
// live view is handed back and "adios" still said.
Final conversar(const Opciones& o, const std::vector<comun::Json>& peticiones, Sesion& s,
                const std::atomic<int>& senal) {
  try {
    return dialogar(o, peticiones, s, senal);
  } catch (const std::exception& e) {
    fmt::print(s.errores, "kesp-cliente: error inesperado: {}\n", comun::escapar_controles(e.what()));
    return {kFallo, true};
  }
}

}  // namespace

int ejecutar(const Opciones& o, std::string_view secreto, std::FILE* salida, std::FILE* errores,
             const std::atomic<int>& senal) {
  const auto fallo = [&](int estado, std::string_view mensaje) {
    fmt::print(errores, "kesp-cliente: {}\n", mensaje);
    return estado;
  };
  if (secreto.empty()) return fallo(kUso, "KESPKESP_SECRETO no está definido");

  std::vector<comun::Json> peticiones;
  for (std::size_t i = 0; i < o.ordenes.size(); ++i) {
    auto p = peticion(o.ordenes[i], i + 1);
    if (!p) return fallo(kUso, p.error().mensaje);
    peticiones.push_back(std::move(*p));
  }

  const auto publicado = leer_canal(o.carpeta);
  if (!publicado) return fallo(kFallo, publicado.error().mensaje);
  if (auto r = comprobar_grabador(*publicado); !r) return fallo(kFallo, r.error().mensaje);
  const auto conectar = [&]() {
    auto socket = red::conectar_bucle_local(publicado->puerto);
    if (socket) {
      // A recorder that stops mid-line must not hang the client.
      const timeval plazo{5, 0};
      ::setsockopt(socket->get(), SOL_SOCKET, SO_RCVTIMEO, &plazo, sizeof plazo);
    }
    return socket;
  };
  const auto no_conecta = [&](const comun::Error& e) {
    return e.codigo == ECONNREFUSED
               ? fmt::format("conexión rechazada en 127.0.0.1:{} (¿terminó la grabación?)", publicado->puerto)
               : e.mensaje;
  };
  auto socket = conectar();
  if (!socket) return fallo(kFallo, no_conecta(socket.error()));
  Sesion s{std::move(*socket), LectorDeLineas(-1), salida, errores};
  s.lector = LectorDeLineas(s.socket.get());

  // The live view owns the terminal while it runs; what goes wrong meanwhile is told after it
  // has handed the terminal back, or it would vanish with the alternate screen.
  vista::Vista v;
  std::unique_ptr<Pantalla> pantalla = o.ver ? Pantalla::abrir(salida) : nullptr;
  char* guardado = nullptr;
  std::size_t largo_guardado = 0;
  std::FILE* diferidos = pantalla ? ::open_memstream(&guardado, &largo_guardado) : nullptr;
  if (pantalla && diferidos) {
    s.vista = &v;
    s.pantalla = pantalla.get();
    s.errores = diferidos;
  } else {
    pantalla.reset();
  }

  const std::string saludo = comun::compacto(comun::Json{{"hola", secreto}}) + "\n";
  // Every way out of a live connection says "adios" (unless told not to): without it the recorder
  // takes this client for a shell that vanished, and relaunches the shell.
  Final f{};
  for (int intento = 1;; ++intento) {
    s.reintentable = intento < kIntentos;
    f = red::enviar_todo(s.socket.get(), saludo) ? conversar(o, peticiones, s, senal) : Final{cerrada(s), false};
    if (f.estado != kOtraVez) break;
    auto otro = conectar();
    if (!otro) {
      fmt::print(s.errores, "kesp-cliente: {}\n", no_conecta(otro.error()));
      f = Final{kFallo, false};
      break;
    }
    s.socket = std::move(*otro);
    s.lector = LectorDeLineas(s.socket.get());
  }
  if (pantalla) {
    pantalla.reset();
    std::fclose(diferidos);
    fmt::print(salida, "kesp-cliente: {}\n", v.resumen());
    if (v.ajenas > 0)
      fmt::print(salida, "kesp-cliente: {} líneas que no eran JSON; la última: {}\n", v.ajenas, v.ultima_ajena);
    std::fflush(salida);
    if (largo_guardado > 0) std::fwrite(guardado, 1, largo_guardado, errores);
    std::free(guardado);
    s.errores = errores;
  }
  if (f.despedirse && o.despedirse) despedirse(s);
  return f.estado;
}

}  // namespace control::cliente
