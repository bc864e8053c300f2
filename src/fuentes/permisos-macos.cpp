// The microphone's authorization on macOS, from AVFoundation's capture device class (the only
// public way to read it): +[AVCaptureDevice authorizationStatusForMediaType:AVMediaTypeAudio].
// Asking does not prompt the user; the prompt comes with the first recording, and needs
// NSMicrophoneUsageDescription in the executable's Info.plist.
#include <dlfcn.h>

#include "fuentes/macos/objc.h"
#include "fuentes/permisos.h"

namespace fuentes {

std::string_view permiso_del_microfono() {
  using namespace fuentes::macos;
  // AVAuthorizationStatus: NotDetermined 0, Restricted 1, Denied 2, Authorized 3.
  const Class clase = objc_getClass("AVCaptureDevice");
  const auto* tipo = static_cast<const void* const*>(dlsym(RTLD_DEFAULT, "AVMediaTypeAudio"));
  if (!clase || !tipo || !*tipo) return "notDetermined";
  Piscina piscina;
  switch (enviar<long, const void*>(clase, "authorizationStatusForMediaType:", *tipo)) {
    case 3: return "granted";
    case 2: return "denied";
    case 1: return "restricted";
    default: return "notDetermined";
  }
}

}  // namespace fuentes
