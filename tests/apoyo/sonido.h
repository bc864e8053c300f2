// A real sound server for process tests, private to the test: PulseAudio, or PipeWire with its
// PulseAudio-compatible server, started in a folder of its own with no system service. It has a
// test microphone "micro" playing the microphone's test code and a test output "altavoz" playing
// the computer audio's code, both the defaults, and it can take either away, bring it back, be
// killed and come back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apoyo/proceso.h"

namespace apoyo {

// Mono 32-bit float samples as a WAV file, for players that read only files with a header.
void escribir_wav(const std::string& ruta, const std::vector<float>& muestras, std::uint32_t frecuencia);

enum class TipoDeServidor { PulseAudio, PipeWire };
std::string nombre_de(TipoDeServidor t);

class ServidorDeSonido {
 public:
  static constexpr const char* kMicro = "micro";
  static constexpr const char* kAltavoz = "altavoz";
  static constexpr const char* kNombreMicro = "Micro de prueba";
  static constexpr const char* kNombreAltavoz = "Altavoz de prueba";
  // Length of each channel's code; the players loop it, so after its last second comes second 0.
  static constexpr int kSegundosDeCodigo = 90;

  explicit ServidorDeSonido(TipoDeServidor tipo);
  ~ServidorDeSonido();
  ServidorDeSonido(const ServidorDeSonido&) = delete;
  ServidorDeSonido& operator=(const ServidorDeSonido&) = delete;

  // Empty when the server runs with its devices and players; otherwise why not.
  const std::string& fallo() const { return fallo_; }

  // What a client of this server needs in its environment.
  Entorno entorno() const;
  Salida pactl(const std::vector<std::string>& argumentos) const;

  // A second output, silent, that can be made the default.
  void poner_otra_salida(const std::string& id, const std::string& descripcion);
  void quitar_micro();
  void poner_micro();
  void quitar_altavoz();
  // Kills the server and starts it again with its devices and players.
  void matar();
  void arrancar();
  // Stops (SIGSTOP) or continues the player of the test microphone. On PulseAudio the microphone
  // then delivers nothing, and on continuing everything the player owes at once.
  void detener_micro(bool detener);
  // Stops (SIGSTOP) or continues every process of the server: a stalled server.
  void detener_servidor(bool detener);
  // The test output back after `quitar_altavoz`, with its player.
  void poner_altavoz();

  // Another microphone, as a USB device or a headset's profile brings one: an ordinary source
  // `id` of `canales` channels at `frecuencia` Hz (a remap of a hidden output's monitor, on both
  // servers), into which `crudo` plays: 32-bit float, `canales` interleaved, 48000 Hz.
  void poner_microfono(const std::string& id, const std::string& descripcion, int frecuencia, int canales,
                       const std::string& crudo);
  void quitar_microfono(const std::string& id);
  // The raw test code of the microphone (mono, 48000 Hz).
  std::string codigo_del_micro() const { return carpeta_.ruta + "/micro.f32"; }
  const std::string& carpeta() const { return carpeta_.ruta; }

 private:
  bool arrancar_servidor();
  bool configurar();
  bool cargar_micro();
  void reproducir_micro();
  void reproducir_altavoz();
  std::optional<std::string> cargar(const std::vector<std::string>& argumentos);
  bool esperar_listo();

  const TipoDeServidor tipo_;
  CarpetaTemporal carpeta_;
  std::string fallo_;
  Hijo bus_;                    // PipeWire's session bus, kept across restarts
  std::vector<Hijo> servidor_;  // the processes of the server, killed in reverse order
  Hijo jugador_micro_, jugador_altavoz_, alimentador_altavoz_;
  std::string modulo_micro_, modulo_altavoz_;
  struct Microfono {
    std::string id, sala, remapeo;  // modules: the hidden output and the source
    Hijo jugador;
  };
  std::vector<Microfono> microfonos_;
};

}  // namespace apoyo
