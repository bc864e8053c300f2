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

#include "comun/fd.h"
#include "control/canal.h"
#include "disco/leer.h"
#include "control/pantalla.h"
#include "control/vista.h"
#include "control/lineas.h"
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
      ultima = comun::Json::parse(recortar_blancos(linea), nullptr, /*allow_exceptions=*/false);
      if (ultima.is_discarded()) {
        fmt::print(errores, "kesp-cliente: línea que no es JSON: {}\n", recortar_blancos(linea).substr(0, 200));
        continue;
      }
      algo_recibido = true;
      if (pantalla) {
        vista->recibir(ultima, ahora_ms());
        return Espera::Linea;
      }
      fmt::print(salida, "{}\n", comun::compacto(ultima));
      std::fflush(salida);
      return Espera::Linea;
    }
  }
};

int cerrada(Sesion& s) {
  fmt::print(s.errores, "kesp-cliente: el grabador cerró la conexión{}\n",
             s.algo_recibido ? "" : " (¿KESPKESP_SECRETO equivocado?)");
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

comun::Resultado<Publicado> leer_canal(const std::filesystem::path& carpeta) {
  const auto ruta = carpeta / kArchivoCanal;
  // Only a regular file, never through a link, and without waiting: a pipe planted under that
  // name must not hang the client.
  const comun::Fd fd(::open(ruta.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    const int e = errno;
    return comun::fallo(comun::Error{e, e == ENOENT ? fmt::format("no hay {} en {} (¿está grabando?)",
                                                                  kArchivoCanal, carpeta.string())
                                                    : comun::Error::del_sistema(e, ruta.string()).mensaje});
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return comun::fallo(comun::Error::texto(fmt::format("{} no es un archivo normal", ruta.string())));
  auto leido = disco::leer_hasta(fd.get(), 4096);
  if (!leido) return comun::fallo(leido.error());
  const std::string texto = std::move(*leido);
  const comun::Json v = comun::Json::parse(texto, nullptr, /*allow_exceptions=*/false);
  const auto entero = [&](const char* clave, std::uint64_t maximo) -> std::optional<std::uint64_t> {
    const auto it = v.is_object() ? v.find(clave) : v.end();
    if (!v.is_object() || it == v.end() || !it->is_number_unsigned()) return std::nullopt;
    const auto n = it->get<std::uint64_t>();
    if (n == 0 || n > maximo) return std::nullopt;
    return n;
  };
  const auto puerto = entero("puerto", 65535);
  if (!puerto)
    return comun::fallo(comun::Error::texto(fmt::format("{} no dice en qué puerto escucha el grabador", ruta.string())));
  const auto pid = entero("pid", std::numeric_limits<std::uint32_t>::max());
  if (!pid) return comun::fallo(comun::Error::texto(fmt::format("{} no dice qué proceso graba", ruta.string())));
  return Publicado{static_cast<std::uint32_t>(*pid), static_cast<std::uint16_t>(*puerto)};
}

comun::Resultado<std::uint16_t> leer_puerto(const std::filesystem::path& carpeta) {
  auto c = leer_canal(carpeta);
  if (!c) return comun::fallo(c.error());
  return c->puerto;
}

comun::Resultado<void> comprobar_grabador(const Publicado& publicado) {
  const auto p = proceso(publicado.pid);
  if (!p && p.error().codigo == ESRCH)
    return comun::fallo(comun::Error::texto(
        fmt::format("el grabador de canal.json (pid {}) ya no está: la grabación terminó", publicado.pid)));
  if (!p)
    return comun::fallo(comun::Error::texto(
        fmt::format("no se puede saber qué es el proceso {} de canal.json: {}", publicado.pid, p.error().mensaje)));
  if (p->usuario != ::geteuid())
    return comun::fallo(comun::Error::texto(
        fmt::format("el proceso {} de canal.json es de otro usuario: no se le manda el secreto", publicado.pid)));
  if (p->programa.filename() != "kesp-captura")
    return comun::fallo(comun::Error::texto(fmt::format(
        "el proceso {} de canal.json no es el grabador sino {}: la grabación terminó", publicado.pid,
        p->programa.string())));
  return {};
}

namespace {

struct Final {
  int estado;
  bool despedirse;  // the connection still works: say "adios" before leaving
};

// Everything after the hello: the commands and their replies, then the events if asked.
Final conversar(const Opciones& o, const std::vector<comun::Json>& peticiones, Sesion& s,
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
      return fallo(kRechazada, fmt::format("{} rechazada: {}", comun::compacto(p),
                                           error.is_string() ? error.get<std::string>() : comun::compacto(error)));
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
  auto socket = red::conectar_bucle_local(publicado->puerto);
  if (!socket) {
    return fallo(kFallo, socket.error().codigo == ECONNREFUSED
                             ? fmt::format("conexión rechazada en 127.0.0.1:{} (¿terminó la grabación?)",
                                           publicado->puerto)
                             : socket.error().mensaje);
  }
  // A recorder that stops mid-line must not hang the client.
  const timeval plazo{5, 0};
  ::setsockopt(socket->get(), SOL_SOCKET, SO_RCVTIMEO, &plazo, sizeof plazo);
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
  const Final f = red::enviar_todo(s.socket.get(), saludo) ? conversar(o, peticiones, s, senal)
                                                          : Final{cerrada(s), false};
  if (pantalla) {
    pantalla.reset();
    std::fclose(diferidos);
    fmt::print(salida, "kesp-cliente: {}\n", v.resumen());
    std::fflush(salida);
    if (largo_guardado > 0) std::fwrite(guardado, 1, largo_guardado, errores);
    std::free(guardado);
    s.errores = errores;
  }
  if (f.despedirse && o.despedirse) despedirse(s);
  return f.estado;
}

}  // namespace control::cliente
