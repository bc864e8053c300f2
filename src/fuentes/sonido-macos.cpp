// The sound system on macOS: CoreAudio. A microphone is an input device opened with an I/O
// procedure; what the computer plays comes from a process tap inside a private aggregate device
// (fuentes/macos/tap.h), opened the same way. Devices are known to the rest of the program by
// their UID, which survives unplugging and restarts; CoreAudio's object ids do not.
#include <CoreAudio/CoreAudio.h>

#include <fmt/format.h>

#include <cmath>
#include <cstddef>
#include <mutex>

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

// CoreAudio tells its clients of changes (devices, defaults, a device gone) through notifications
// on the main thread's run loop unless told otherwise, and nothing runs that loop here: what the
// program reads would stay as it was. With none, the server uses a thread of its own. Once per
// process, before the first use.
void avisos_en_hilo_propio() {
  static std::once_flag una_vez;
  std::call_once(una_vez, [] {
    const AudioObjectPropertyAddress d{kAudioHardwarePropertyRunLoop, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
    const CFRunLoopRef ninguno = nullptr;
    AudioObjectSetPropertyData(kAudioObjectSystemObject, &d, 0, nullptr, sizeof ninguno, &ninguno);
  });
}

// What the I/O procedure works with: the context, and room for one view per buffer, made at the
// opening so that the real-time thread allocates only for a bigger buffer list than ever before.
struct Puente {
  Contexto* contexto;
  std::vector<Bufer> buferes;
  std::optional<UInt32> solo;  // the one stream that is recorded (the tap's in an aggregate)
};

OSStatus al_llegar_ca(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* entrada, const AudioTimeStamp*,
                      AudioBufferList*, const AudioTimeStamp*, void* cliente) {
  auto* p = static_cast<Puente*>(cliente);
  if (!entrada || !p || entrada->mNumberBuffers == 0) return 0;
  if (p->solo) {
    if (*p->solo >= entrada->mNumberBuffers) return 0;
    const AudioBuffer& b = entrada->mBuffers[*p->solo];
    p->buferes.assign(1, Bufer{static_cast<const float*>(b.mData), b.mNumberChannels, b.mDataByteSize});
  } else {
    p->buferes.resize(entrada->mNumberBuffers);
    for (UInt32 i = 0; i < entrada->mNumberBuffers; ++i) {
      const AudioBuffer& b = entrada->mBuffers[i];
      p->buferes[i] = Bufer{static_cast<const float*>(b.mData), b.mNumberChannels, b.mDataByteSize};
    }
  }
  al_llegar(*p->contexto, p->buferes);
  return 0;
}

// Turns every input stream of the device off for the procedure but `flujo`: the server then
// neither fills nor, where it can, runs them (the microphone of a headset whose output is tapped).
void solo_el_flujo(AudioObjectID dispositivo, AudioDeviceIOProcID proc, UInt32 flujo) {
  const auto flujos = ca::canales_por_flujo(dispositivo, kAudioObjectPropertyScopeInput);
  if (flujo >= flujos.size()) return;
  const std::size_t cabeza = offsetof(AudioHardwareIOProcStreamUsage, mStreamIsOn);
  std::vector<std::uint64_t> memoria((cabeza + 4 * flujos.size() + 7) / 8, 0);
  auto* uso = reinterpret_cast<AudioHardwareIOProcStreamUsage*>(memoria.data());
  uso->mIOProc = reinterpret_cast<void*>(proc);
  uso->mNumberStreams = static_cast<UInt32>(flujos.size());
  for (UInt32 i = 0; i < flujos.size(); ++i) uso->mStreamIsOn[i] = i == flujo ? 1 : 0;
  const AudioObjectPropertyAddress d{kAudioDevicePropertyIOProcStreamUsage, kAudioObjectPropertyScopeInput,
                                     kAudioObjectPropertyElementMain};
  // A refusal costs only the work of the other streams: the procedure records `flujo` alone anyway.
  AudioObjectSetPropertyData(dispositivo, &d, 0, nullptr, static_cast<UInt32>(cabeza + 4 * flujos.size()), uso);
}

class CaptacionMac final : public Captacion {
 public:
  // Opens `dispositivo` (an input, or the aggregate of `agregado`), whose output `salida` (0: none)
  // must stay alive too. The aggregate is destroyed with the capture, also when opening fails.
  static std::expected<std::unique_ptr<Captacion>, std::string> abrir(AudioObjectID dispositivo, Contexto& contexto,
                                                                      std::unique_ptr<Agregado> agregado,
                                                                      AudioObjectID salida,
                                                                      std::optional<std::int32_t> excluir) {
    std::unique_ptr<CaptacionMac> c(new CaptacionMac(dispositivo, contexto, std::move(agregado), salida, excluir));
    if (c->agregado_) {
      const auto flujo = c->agregado_->flujo_del_tap();
      if (!flujo) return std::unexpected("el agregado no tiene el flujo del tap");
      c->puente_.solo = *flujo;
    }
    if (const OSStatus e = AudioDeviceCreateIOProcID(dispositivo, al_llegar_ca, &c->puente_, &c->proc_))
      return std::unexpected(fmt::format("AudioDeviceCreateIOProcID: {}", e));
    c->creado_ = true;
    if (c->puente_.solo) solo_el_flujo(dispositivo, c->proc_, *c->puente_.solo);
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

  // The processes to leave out are followed while recording: one that appeared since (a helper of
  // the excluded application) is left out of the tap in place; when the system refuses that, the
  // tap is made again.
  std::optional<std::string> rehacer() const override {
    if (agregado_ && !agregado_->seguir_exclusion(excluir_)) return "un proceso nuevo no se deja fuera del tap; se rehace";
    return std::nullopt;
  }

  // With "tapautostart" the aggregate delivers nothing until a process the tap takes plays: a
  // meeting that starts in silence is waiting, not broken.
  bool en_espera() const override { return agregado_ && !agregado_->suena_algo(); }

 private:
  CaptacionMac(AudioObjectID d, Contexto& c, std::unique_ptr<Agregado> a, AudioObjectID s,
               std::optional<std::int32_t> excluir)
      : dispositivo_(d), salida_(s), excluir_(excluir), agregado_(std::move(a)), puente_{&c, {}, std::nullopt} {
    puente_.buferes.reserve(16);
  }

  const AudioObjectID dispositivo_;
  const AudioObjectID salida_;
  const std::optional<std::int32_t> excluir_;
  std::unique_ptr<Agregado> agregado_;
  Puente puente_;
  AudioDeviceIOProcID proc_ = nullptr;
  bool creado_ = false, arrancado_ = false;
};

class CoreAudio final : public Sonido {
 public:
  CoreAudio() { avisos_en_hilo_propio(); }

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
    // An output's rate is the clock of the aggregate made on it; the tap's own stream is what
    // must be float, and it is checked when it opens.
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
    if (s == Sentido::Entrada) return CaptacionMac::abrir(*id, contexto, nullptr, 0, std::nullopt);

    const auto f = funciones_de_tap();
    if (!f) return std::unexpected("este macOS no tiene process tap (14.2 o posterior)");
    // Following the default: a tap of everything the computer plays, on the output's clock. A
    // chosen output: a tap of what that output plays.
    auto agregado = Agregado::crear(*f, uid, elegida, excluir);
    if (!agregado) return std::unexpected(agregado.error());
    const AudioObjectID dispositivo = (*agregado)->dispositivo();
    // Only the tap's stream is recorded, so its own format is the one that must be float. It runs
    // on the output's clock; a different rate would be recorded at the wrong speed.
    const auto tasa = (*agregado)->frecuencia();
    if (!tasa) return std::unexpected(tasa.error());
    if (std::abs(*tasa - frecuencia) > 0.5)
      return std::unexpected(fmt::format("el agregado va a {} Hz, la salida a {} Hz", *tasa, frecuencia));
    return CaptacionMac::abrir(dispositivo, contexto, std::move(*agregado), *id, excluir);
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
