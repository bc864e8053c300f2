// The sound system on macOS: CoreAudio. A microphone is an input device opened with an I/O
// procedure; what the computer plays comes from a process tap inside a private aggregate device
// (fuentes/macos/tap.h), opened the same way. Devices are known to the rest of the program by
// their UID, which survives unplugging and restarts; CoreAudio's object ids do not.
#include <CoreAudio/CoreAudio.h>

#include <fmt/format.h>

#include <cmath>

#include "fuentes/macos/ca.h"
#include "fuentes/macos/dispositivos.h"
#include "fuentes/macos/tap.h"
#include "fuentes/sonido.h"

namespace fuentes::captura {
namespace {

using namespace fuentes::macos;

AudioObjectPropertyScope ambito(Sentido s) {
  return s == Sentido::Entrada ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput;
}

AudioObjectPropertySelector selector_predeterminado(Sentido s) {
  return s == Sentido::Entrada ? kAudioHardwarePropertyDefaultInputDevice : kAudioHardwarePropertyDefaultOutputDevice;
}

bool vivo(AudioObjectID dispositivo) {
  const auto v = ca::leer<UInt32>(dispositivo, kAudioDevicePropertyDeviceIsAlive);
  return v && *v != 0;
}

// What the I/O procedure works with: the context, and room for one view per buffer, made at the
// opening so that the real-time thread allocates only for a bigger buffer list than ever before.
struct Puente {
  Contexto* contexto;
  std::vector<Bufer> buferes;
};

OSStatus al_llegar_ca(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* entrada, const AudioTimeStamp*,
                      AudioBufferList*, const AudioTimeStamp*, void* cliente) {
  auto* p = static_cast<Puente*>(cliente);
  if (!entrada || !p || entrada->mNumberBuffers == 0) return 0;
  p->buferes.resize(entrada->mNumberBuffers);
  for (UInt32 i = 0; i < entrada->mNumberBuffers; ++i) {
    const AudioBuffer& b = entrada->mBuffers[i];
    p->buferes[i] = Bufer{static_cast<const float*>(b.mData), b.mNumberChannels, b.mDataByteSize};
  }
  al_llegar(*p->contexto, p->buferes);
  return 0;
}

class CaptacionMac final : public Captacion {
 public:
  // Opens `dispositivo` (an input, or the aggregate of `agregado`), whose output `salida` (0: none)
  // must stay alive too. The aggregate is destroyed with the capture, also when opening fails.
  static std::expected<std::unique_ptr<Captacion>, std::string> abrir(AudioObjectID dispositivo, Contexto& contexto,
                                                                      std::unique_ptr<Agregado> agregado,
                                                                      AudioObjectID salida) {
    std::unique_ptr<CaptacionMac> c(new CaptacionMac(dispositivo, contexto, std::move(agregado), salida));
    if (const OSStatus e = AudioDeviceCreateIOProcID(dispositivo, al_llegar_ca, &c->puente_, &c->proc_))
      return std::unexpected(fmt::format("AudioDeviceCreateIOProcID: {}", e));
    c->creado_ = true;
    if (const OSStatus e = AudioDeviceStart(dispositivo, c->proc_))
      return std::unexpected(fmt::format("AudioDeviceStart: {}", e));
    c->arrancado_ = true;
    return c;
  }

  // Stop, destroy the procedure (no callback can run after it), then the aggregate and the tap.
  ~CaptacionMac() override {
    if (arrancado_) AudioDeviceStop(dispositivo_, proc_);
    if (creado_) AudioDeviceDestroyIOProcID(dispositivo_, proc_);
    agregado_.reset();
  }

  bool viva() const override { return vivo(dispositivo_) && (salida_ == 0 || vivo(salida_)); }

 private:
  CaptacionMac(AudioObjectID d, Contexto& c, std::unique_ptr<Agregado> a, AudioObjectID s)
      : dispositivo_(d), salida_(s), agregado_(std::move(a)), puente_{&c, {}} {
    puente_.buferes.reserve(16);
  }

  const AudioObjectID dispositivo_;
  const AudioObjectID salida_;
  std::unique_ptr<Agregado> agregado_;
  Puente puente_;
  AudioDeviceIOProcID proc_ = nullptr;
  bool creado_ = false, arrancado_ = false;
};

class CoreAudio final : public Sonido {
 public:
  std::optional<FalloDelSistema> sistema(bool equipo) override {
    if (equipo && !funciones_de_tap())
      return FalloDelSistema{"este macOS no deja grabarlo (hace falta 14.2 o posterior)", true};
    return std::nullopt;
  }

  std::vector<Dispositivo> dispositivos(Sentido s) override {
    return macos::dispositivos(ambito(s), selector_predeterminado(s));
  }

  std::optional<std::string> predeterminado(Sentido s) override {
    const auto id = ca::leer<AudioObjectID>(kAudioObjectSystemObject, selector_predeterminado(s));
    if (!id || *id == 0) return std::nullopt;
    return ca::leer_texto(*id, kAudioDevicePropertyDeviceUID);
  }

  bool existe(Sentido s, const std::string& uid) override {
    const auto id = ca::dispositivo_de_uid(uid);
    return id && ca::canales(*id, ambito(s)) > 0;
  }

  std::optional<std::string> nombre(Sentido, const std::string& uid) override {
    const auto id = ca::dispositivo_de_uid(uid);
    if (!id) return std::nullopt;
    return ca::leer_texto(*id, kAudioObjectPropertyName);
  }

  std::expected<double, std::string> formato(Sentido s, const std::string& uid) override {
    const auto id = ca::dispositivo_de_uid(uid);
    if (!id) return std::unexpected("sin formato (no está)");
    if (s == Sentido::Entrada) return ca::frecuencia(*id);
    // An output's rate is the clock of the aggregate made on it; the aggregate's own stream is
    // what must be float, and it is checked when it opens.
    const auto f = ca::leer<AudioStreamBasicDescription>(*id, kAudioDevicePropertyStreamFormat,
                                                         kAudioObjectPropertyScopeOutput);
    if (!f) return std::unexpected(fmt::format("sin formato ({})", f.error()));
    return f->mSampleRate;
  }

  std::optional<bool> altavoces(const std::string& salida) override {
    const auto id = ca::dispositivo_de_uid(salida);
    if (!id) return std::nullopt;
    const auto fuente = ca::leer<UInt32>(*id, kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput);
    if (!fuente) return std::nullopt;
    if (*fuente == 'ispk') return true;
    if (*fuente == 'hdpn') return false;
    return std::nullopt;
  }

  std::expected<std::unique_ptr<Captacion>, std::string> abrir(Sentido s, const std::string& uid, bool elegida,
                                                                double frecuencia,
                                                                std::optional<std::int32_t> excluir,
                                                                Contexto& contexto) override {
    const auto id = ca::dispositivo_de_uid(uid);
    if (!id) return std::unexpected("no está");
    if (s == Sentido::Entrada) return CaptacionMac::abrir(*id, contexto, nullptr, 0);

    const auto f = funciones_de_tap();
    if (!f) return std::unexpected("este macOS no tiene process tap (14.2 o posterior)");
    // Following the default: a tap of everything the computer plays, on the output's clock. A
    // chosen output: a tap of what that output plays.
    auto agregado = Agregado::crear(*f, uid, elegida, excluir);
    if (!agregado) return std::unexpected(agregado.error());
    const AudioObjectID dispositivo = (*agregado)->dispositivo();
    // The aggregate runs on the output's clock; a different rate would be recorded at the wrong speed.
    const auto tasa = ca::frecuencia(dispositivo);
    if (!tasa) return std::unexpected(tasa.error());
    if (std::abs(*tasa - frecuencia) > 0.5)
      return std::unexpected(fmt::format("el agregado va a {} Hz, la salida a {} Hz", *tasa, frecuencia));
    return CaptacionMac::abrir(dispositivo, contexto, std::move(*agregado), *id);
  }

  std::vector<std::int32_t> que_suena(const std::string&) override {
    std::vector<std::int32_t> pids;
    const auto objetos = ca::leer_lista(kAudioHardwarePropertyProcessObjectList);
    if (!objetos) return pids;
    for (const AudioObjectID objeto : *objetos) {
      const auto suena = ca::leer<UInt32>(objeto, kAudioProcessPropertyIsRunningOutput);
      if (!suena || *suena == 0) continue;
      pids.push_back(ca::leer<std::int32_t>(objeto, kAudioProcessPropertyPID).value_or(0));
    }
    return pids;
  }

  // Recording the system's audio needs the user's consent; a tap without it delivers zeros.
  bool hay_permiso_de_audio_del_equipo() const override { return true; }
};

}  // namespace

std::unique_ptr<Sonido> sonido_del_sistema(std::string_view) { return std::make_unique<CoreAudio>(); }

}  // namespace fuentes::captura
