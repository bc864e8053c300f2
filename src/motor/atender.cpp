// The shell's commands: each changes the engine state, is logged when it matters, and is answered
// to the connection that sent it with the snapshot or the error.
#include <fmt/format.h>

#include <limits>

#include "motor/motor.h"

namespace motor {
namespace {

using Resultado = std::expected<void, std::string>;

// Numbers used as arguments must be non-negative integers; anything else counts as absent.
std::optional<std::uint64_t> natural(const comun::Json& peticion, const char* clave) {
  if (!peticion.is_object()) return std::nullopt;
  const auto it = peticion.find(clave);
  if (it == peticion.end() || !it->is_number_integer()) return std::nullopt;
  // An unsigned value is read as it stands: through int64 a number of 2^63 or more would come out
  // negative and count as absent.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto n = it->get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

// A missing key or a value of another type reads as false, so "silenciarMicrofono" without
// "silenciado" unmutes and "audioDelEquipo" without "activo" switches the computer audio off.
bool booleano(const comun::Json& peticion, const char* clave) {
  if (!peticion.is_object()) return false;
  const auto it = peticion.find(clave);
  return it != peticion.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> texto(const comun::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

// Outside Recording this succeeds and changes nothing. The chunk is sealed before the state moves,
// so a failed seal leaves the recording running.
Resultado pausar(Motor& m) {
  if (m.escritor.diario.estado != diario::Estado::Recording) return {};
  if (auto r = m.sellar_trozo(); !r) return r;
  m.escritor.diario.estado = diario::Estado::Paused;
  return m.guardar();
}

Resultado reanudar(Motor& m) {
  if (m.escritor.diario.estado != diario::Estado::Paused) return {};
  m.escritor.diario.estado = diario::Estado::Recording;
  return m.guardar();
}

// The order matters: audio still held is produced first so that it enters the last chunk, then the
// chunk is sealed, and only then is the journal marked Sealed and saved. Every early return leaves
// `fin` unset, so the loop keeps running and the shell can ask again.
Resultado parar(Motor& m) {
  m.producir_lo_guardado();
  if (auto r = m.sellar_trozo(); !r) return r;
  // Sealing can report success and still leave the chunk open; marking the journal Sealed now
  // would leave that audio out.
  if (m.escritor.trozo) return std::unexpected(std::string("audio esperando sitio en el disco"));
  m.escritor.diario.estado = diario::Estado::Sealed;
  if (auto r = m.guardar(); !r) return r;
  m.escritor.liberar_reserva();  // sealed for good: the space is the user's again
  m.anotar("sellada");
  m.emitir("sellada", m.estado_json());
  // Setting `fin` ends the loop, and its value becomes the loop's return value.
  m.fin = 0;
  return {};
}

Resultado descartar(Motor& m) {
  m.anotar("descartada");
  m.fin = 0;
  return {};
}

Resultado elegir_entrada(Motor& m, const control::Orden& o) {
  const auto id = texto(o.id);
  m.anotar(fmt::format("micrófono elegido: {}", id ? *id : "el predeterminado"));
  m.fuente_micro->elegir(id);
  m.escritor.diario.entrada_id = id;
  return m.guardar();
}

Resultado elegir_salida(Motor& m, const control::Orden& o) {
  auto id = texto(o.id);
  // The explicit name and the lack of a string both end as nullopt, so the source and the journal
  // see a single form of the default.
  if (id == "predeterminada") id.reset();
  m.anotar(fmt::format("audio del equipo, salida elegida: {}", id ? *id : "la de siempre"));
  m.fuente_sistema->elegir(id);
  m.escritor.diario.salida_id = id;
  return m.guardar();
}

Resultado audio_del_equipo(Motor& m, const control::Orden& o) {
  if (booleano(o.peticion, "activo")) {
    if (m.disponibilidad != fuentes::Disponibilidad::Disponible)
      return std::unexpected(fmt::format("audio del equipo {}", fuentes::texto(m.disponibilidad)));
    // A source that fails to start returns here, before the flag and the journal say that it is
    // active.
    if (auto r = m.fuente_sistema->arrancar(); !r) return std::unexpected(r.error().mensaje);
    m.sistema_activo = true;
    m.escritor.diario.audio_del_equipo = true;
  } else {
    m.fuente_sistema->parar();
    m.sistema_activo = false;
    m.escritor.diario.audio_del_equipo = false;
  }
  return m.guardar();
}

Resultado silenciar(Motor& m, const control::Orden& o) {
  const bool silenciado = booleano(o.peticion, "silenciado");
  // Only a real change is logged, while the journal is saved on every call.
  if (silenciado != m.micro_silenciado) m.anotar(silenciado ? "micrófono silenciado" : "micrófono sin silenciar");
  m.micro_silenciado = silenciado;
  m.escritor.diario.micro_silenciado = silenciado;
  return m.guardar();
}

Resultado excluir(Motor& m, const control::Orden& o) {
  const auto pid = natural(o.peticion, "pid");
  // The range check comes before the narrowing: 4294967297 would otherwise wrap to pid 1. A pid
  // that is absent or too large is ignored, and the command still succeeds.
  if (pid && *pid <= std::numeric_limits<std::uint32_t>::max())
    m.fuente_sistema->excluir(static_cast<std::int32_t>(static_cast<std::uint32_t>(*pid)));
  return {};
}

// Without "fuente", or with an unknown one, only the microphone is affected; "sistema" picks only
// the computer audio and "ambas" picks both. A time of 0 or absent skips that effect.
Resultado simular(Motor& m, const control::Orden& o) {
  const std::uint64_t cortar = natural(o.peticion, "cortarMs").value_or(0);
  const std::uint64_t tarde = natural(o.peticion, "tardeMs").value_or(0);
  std::string fuente;
  if (o.peticion.is_object())
    if (auto it = o.peticion.find("fuente"); it != o.peticion.end() && it->is_string()) fuente = it->get<std::string>();
  const bool micro = fuente != "sistema";
  const bool sistema = fuente == "ambas" || fuente == "sistema";
  for (auto* f : {micro ? m.fuente_micro.get() : nullptr, sistema ? m.fuente_sistema.get() : nullptr}) {
    if (!f) continue;
    if (cortar > 0) f->cortar(cortar);
    if (tarde > 0) f->retrasar(tarde);
  }
  return {};
}

Resultado ejecutar(Motor& m, const control::Orden& o) {
  const std::string& n = o.orden;
  // Nothing to do: `atender` attaches the snapshot to every success.
  if (n == "estado") return {};
  if (n == "pausar") return pausar(m);
  if (n == "reanudar") return reanudar(m);
  if (n == "rotar") return m.rotar();
  if (n == "parar") return parar(m);
  if (n == "descartar") return descartar(m);
  if (n == "elegirEntrada") return elegir_entrada(m, o);
  if (n == "elegirSalida") return elegir_salida(m, o);
  if (n == "audioDelEquipo") return audio_del_equipo(m, o);
  if (n == "silenciarMicrofono") return silenciar(m, o);
  if (n == "excluir") return excluir(m, o);
  if (n == "simular") return simular(m, o);
  return std::unexpected(fmt::format("orden desconocida: {}", n));
}

}  // namespace

// The snapshot is taken after the command has run, so the answer already shows its effect. The
// answer is sent even when the command set `fin`, which the loop checks only afterwards.
void Motor::atender(const control::Orden& o) {
  comun::Json respuesta;
  if (auto r = ejecutar(*this, o)) {
    respuesta = {{"id", o.id}, {"ok", true}, {"datos", estado_json()}};
  } else {
    anotar(fmt::format("{}: {}", o.orden, r.error()));
    respuesta = {{"id", o.id}, {"ok", false}, {"error", r.error()}};
  }
  control.enviar(o.conexion, comun::compacto(respuesta) + "\n");
}

}  // namespace motor
