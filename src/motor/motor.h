// The engine record of one recording run and its operations. Only the main thread touches it:
// sources, connections and the power watch reach it through the inbox or the mixer inputs.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "comun/error.h"
#include "comun/json.h"
#include "control/canal.h"
#include "escritor/escritor.h"
#include "fuentes/disponibilidad.h"
#include "fuentes/fuente.h"
#include "mezclador/canal.h"
#include "motor/formas.h"
#include "motor/mezcla.h"
#include "motor/registro.h"
#include "motor/reloj.h"
#include "opus/codificador.h"

namespace motor {

using Trama = std::array<float, kMuestrasTrama>;

// An input that stopped delivering, as recorded when the engine ran out of patience.
struct Espera {
  Instante desde;
  std::uint64_t posicion_ms = 0;
};

// Set while the machine is going to sleep.
struct Suspendido {
  std::uint64_t pared_ms = 0;
  Instante desde;
};

struct Motor {
  std::filesystem::path carpeta;
  escritor::Escritor escritor;  // owns the journal (`escritor.diario`)
  mezclador::Canal canal_micro;
  mezclador::Canal canal_sistema;
  std::unique_ptr<fuentes::Fuente> fuente_micro;
  std::unique_ptr<fuentes::Fuente> fuente_sistema;
  opus::Codificador codificador;
  control::Canal control;
  Registro registro;
  Reloj* reloj = &reloj_del_sistema();

  std::vector<std::uint8_t> paquete{};  // encoder output; capacity 1500, never reallocated
  Trama trama_micro{};
  Trama trama_sistema{};
  Trama trama_mezcla{};
  Mezcla mezcla{};  // ducking, mute and limiter state (`ganancia_eco`, `limitador`, ...)

  bool sistema_activo = false;
  bool altavoces = false;
  bool micro_silenciado = false;
  std::optional<Medida> medida{};
  std::optional<Espera> espera_micro{};
  std::optional<Espera> espera_sistema{};
  std::optional<Suspendido> suspendido{};
  std::array<std::string, 2> estados_emitidos{};
  fuentes::Disponibilidad disponibilidad = fuentes::Disponibilidad::NoDisponible;
  std::uint64_t tramas_perdidas = 0;
  std::optional<int> fin{};

  // Frame production (one 20 ms frame): read, measure, mix, encode, store. `vence`: when the
  // frame fell due, `tarde` how long before now (see `mezclador::Canal::leer`); without them,
  // a frame made as its input's newest samples arrive.
  void producir(bool recortar, std::chrono::microseconds tarde = std::chrono::microseconds(0),
                std::optional<Instante> vence = std::nullopt);
  // Before the recording ends: the frames of what the microphone captured before it, still
  // buffered (about 100 ms), so that the last words are kept.
  void producir_lo_guardado();
  // Up to `tramas` frames back to back, without trimming, while the microphone's input can give
  // one: what it held when the engine fell behind or stops.
  void producir_lo_retenido(std::uint64_t tramas);
  // Logs the input a channel's trims dropped, once they have stopped for a while (`ya`: now),
  // and clears the count.
  void informar_recorte(mezclador::Canal& canal, std::string_view nombre, bool ya = false);

  // Gaps, chunks and parts.
  void hueco(std::uint64_t duracion_ms, std::string_view motivo) { hueco(duracion_ms, motivo, capturado_ms()); }
  // A gap at a position already past (the frame that found disk space again comes after it).
  void hueco(std::uint64_t duracion_ms, std::string_view motivo, std::uint64_t posicion_ms);
  void trozo(const escritor::TrozoSellado& sellado);
  // Frames lost to a full disk, not yet reported, as one gap "disco" at `posicion_ms`.
  void hueco_de_disco(std::uint64_t posicion_ms);
  std::expected<void, std::string> sellar_trozo();
  std::expected<void, std::string> rotar();
  std::expected<void, std::string> guardar();

  // Capture position: every frame handed to the writer, durable or not, × 20 ms.
  std::uint64_t capturado_ms() const;

  // The status snapshot.
  comun::Json estado_json() const;

  // Events of both sources to the log and the shell; loudspeakers from the computer audio.
  void recoger_sucesos();

  // Stalls and sleep.
  void espera_agotada(bool micro, bool sistema, Instante desde);
  void informar_esperas();
  void despertar(std::uint64_t ms);
  void tras_dormir(std::uint64_t ms);

  // The shell's command: runs it and answers the connection that sent it.
  void atender(const control::Orden& orden);

  void emitir(std::string_view evento, comun::Json datos) const { control.emitir(evento, std::move(datos)); }
  void anotar(std::string_view mensaje) { registro.anotar(mensaje); }
};

// Name of a source state byte: "parada", "capturando", "reconectando", "sinPermiso",
// "noDisponible" (anything else: "parada").
std::string_view nombre_de_estado(std::uint8_t estado);

}  // namespace motor
