/*
 * Sets up a recording run step by step, moves the parts into one Motor and hands it to bucle(),
 * whose result becomes the exit status. With a meeting id it creates a recording; without one it
 * resumes what the folder holds and enters the unrecorded time as a gap. A lock held elsewhere
 * returns 3, a failed setup step 4, and a recording already sealed for good 0. A source that does
 * not start is only logged, and the run goes on.
 */
#include "motor/grabar.h"

#include <unistd.h>

#include <fmt/format.h>

#include "comun/reloj.h"
#include "comun/version.h"
#include "control/canal.h"
#include "energia/vigilar.h"
#include "fuentes/simulada.h"
#include "motor/bloqueo.h"
#include "motor/bucle.h"
#include "motor/motor.h"

namespace motor {
namespace {

constexpr int kBloqueada = 3;
constexpr int kFallo = 4;
constexpr std::size_t kCapacidadPaquete = 1500;

// Requires `o.reunion`, which is dereferenced unchecked; grabar() calls this only in the branch
// where it is set.
diario::Diario diario_nuevo(const Opciones& o, std::uint64_t ahora) {
  diario::Diario d;
  d.meeting_id = *o.reunion;
  d.entrada_id = o.entrada;
  // The default output leaves salida_id empty, which the status reports as null.
  if (o.salida != "predeterminada") d.salida_id = o.salida;
  d.audio_del_equipo = o.audio_del_equipo;
  d.micro_silenciado = o.micro_silenciado;
  d.inicio_ms = d.ultima_senal_ms = ahora;
  return d;
}

}  // namespace

int grabar(Opciones opciones) {
  // Two results in one: an error means the lock could not be tried, an empty value that it is
  // taken. cerrojo stays in scope until grabar() returns.
  auto cerrojo = bloquear(opciones.carpeta);
  if (!cerrojo) return kFallo;
  if (!*cerrojo) return kBloqueada;

  Registro registro = Registro::abrir(opciones.carpeta);
  registro.anotar(fmt::format("arranca {} pid {}", comun::kVersion, ::getpid()));

  auto codificador = opus::Codificador::nuevo();
  if (!codificador) {
    registro.anotar(fmt::format("opus: {}", codificador.error()));
    return kFallo;
  }
  // Read now because the writer needs it before the encoder is moved into the Motor.
  const std::uint16_t preskip = codificador->lookahead;
  const std::uint64_t ahora = comun::ahora_ms();

  std::optional<escritor::Escritor> escritor;
  std::vector<escritor::TrozoSellado> sellados;
  std::optional<std::uint64_t> hueco_explicito;
  if (!opciones.reunion) {
    auto r = escritor::Escritor::reanudar(opciones.carpeta, preskip, ahora);
    if (!r) {
      registro.anotar(fmt::format("reanudar: {}", r.error().mensaje));
      return kFallo;
    }
    for (const auto& nota : r->notas) registro.anotar(nota);
    escritor.emplace(std::move(r->escritor));
    sellados = std::move(r->sellados);
    hueco_explicito = r->desde_ms;
  } else {
    auto r = escritor::Escritor::crear(opciones.carpeta, diario_nuevo(opciones, ahora), preskip);
    if (!r) {
      registro.anotar(fmt::format("crear: {}", r.error().mensaje));
      return kFallo;
    }
    escritor.emplace(std::move(*r));
  }
  auto& d = escritor->diario;
  // Sealed by the orphan timeout (no shell came back) is not sealed for good: the shell may take
  // the recording up again, after a gap "huerfana". "parar" and "sellar" seal for good.
  const bool huerfana_sellada = d.estado == diario::Estado::Sealed && d.huerfana;
  if (d.estado == diario::Estado::Sealed && !huerfana_sellada) {
    registro.anotar("ya estaba sellada");
    return 0;
  }

  // The recording goes on: a reserve given back (or used up) earlier is made again if there is room.
  if (!opciones.reunion) escritor->crear_reserva();

  FuentesDelSistema fuentes;
  if (opciones.simulada) {
    // Opposite signs make the two simulated sources drift apart: ppm 50 gives 50 for the
    // microphone and -50 for the computer audio.
    fuentes.micro = fuentes::Simulada::nueva(false, d.inicio_ms, opciones.ppm);
    fuentes.sistema = fuentes::Simulada::nueva(true, d.inicio_ms, -opciones.ppm);
    fuentes.disponibilidad = fuentes::Disponibilidad::Disponible;
  } else {
    fuentes = fuentes_del_sistema(d.entrada_id, d.salida_id, opciones.excluir_pid);
  }

  auto buzon = control::crear_buzon();
  energia::vigilar(buzon.remitente);
  auto canal = control::Canal::abrir(opciones.carpeta, opciones.secreto, buzon.remitente);
  if (!canal) {
    registro.anotar(fmt::format("canal: {}", canal.error().mensaje));
    return kFallo;
  }

  // Each mixer channel is built on its source's input, taken here before the source itself is
  // moved.
  auto entrada_micro = fuentes.micro->entrada();
  auto entrada_sistema = fuentes.sistema->entrada();
  // Designated initializers must follow the order in which Motor declares its members. From here
  // on the writer, encoder, channel and log are reached only through `m`.
  Motor m{.carpeta = opciones.carpeta,
          .escritor = std::move(*escritor),
          .canal_micro = mezclador::Canal(entrada_micro),
          .canal_sistema = mezclador::Canal(entrada_sistema),
          .fuente_micro = std::move(fuentes.micro),
          .fuente_sistema = std::move(fuentes.sistema),
          .codificador = std::move(*codificador),
          .control = std::move(*canal),
          .registro = std::move(registro)};
  m.paquete.reserve(kCapacidadPaquete);
  m.micro_silenciado = m.escritor.diario.micro_silenciado;
  m.disponibilidad = fuentes.disponibilidad;

  // Chunks sealed while resuming are reported before the gap that follows them.
  for (const auto& s : sellados) m.trozo(s);

  if (!opciones.reunion) {
    std::uint64_t hueco_ms = 0;
    // The start given by the writer wins; otherwise the gap runs from the last sign of life. With
    // that at 100000 and now at 107500, it is 7500 ms. A wall clock set back leaves 0 instead of
    // wrapping the unsigned difference.
    if (hueco_explicito) hueco_ms = *hueco_explicito;
    else if (ahora > m.escritor.diario.ultima_senal_ms) hueco_ms = ahora - m.escritor.diario.ultima_senal_ms;
    // Here the gap is entered even when it is 0 ms long; the plain resume below skips an empty
    // one. Rotation comes first, so the old part is closed before the gap is entered.
    if (opciones.parte_nueva || huerfana_sellada) {
      if (opciones.parte_nueva) {
        auto r = m.escritor.rotar();
        if (!r) {
          m.anotar(fmt::format("rotar al reanudar: {}", r.error().mensaje));
          return kFallo;
        }
        if (*r) m.trozo(**r);
      }
      m.hueco(hueco_ms, "huerfana");
      m.escritor.diario.huerfana = false;
      m.escritor.diario.estado = diario::Estado::Recording;
      (void)m.guardar();
    } else if (hueco_ms > 0) {
      m.hueco(hueco_ms, "motor");
    }
  }

  if (auto r = m.fuente_micro->arrancar(); !r) m.anotar(fmt::format("micrófono: {}", r.error().mensaje));
  // tras_dormir() also reads this flag, so a source left off here is not started after a sleep.
  m.sistema_activo = m.disponibilidad == fuentes::Disponibilidad::Disponible && m.escritor.diario.audio_del_equipo;
  if (m.sistema_activo) {
    if (auto r = m.fuente_sistema->arrancar(); !r) m.anotar(fmt::format("audio del equipo: {}", r.error().mensaje));
  }

  m.control.arrancado();
  const int estado = bucle(m, buzon.receptor, opciones);

  // The sources stop before their last events are collected, and the channel closes after that, so
  // a notice raised while stopping can still be sent to the shell.
  m.fuente_micro->parar();
  m.fuente_sistema->parar();
  m.recoger_sucesos();
  m.control.cerrar();
  m.anotar(fmt::format("sale {}", estado));
  return estado;
}

}  // namespace motor
