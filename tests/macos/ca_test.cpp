// The CoreAudio helpers and the device list, through the real macOS code on the simulated system.
#include <gtest/gtest.h>

#include "fuentes/macos/ca.h"
#include "fuentes/macos/cf.h"
#include "fuentes/macos/dispositivos.h"
#include "fuentes/sistema.h"
#include "macos/simulado/simulado.h"

namespace fuentes::macos {
namespace {

using simulado::Aparato;

// Resets the simulated system before each test and compares the count of live CoreFoundation
// objects afterwards. Objects held by a test's own locals are destroyed before TearDown runs, so
// they must balance too.
class Ca : public ::testing::Test {
 protected:
  void SetUp() override {
    simulado::reiniciar();
    vivos_ = simulado::objetos_vivos();
  }
  // Every CoreFoundation object the code made is released again.
  void TearDown() override { EXPECT_EQ(simulado::objetos_vivos(), vivos_); }

  // Each number in entradas and salidas is the channel count of one stream: {2, 2} is two stereo
  // streams, and an empty list means the device has nothing in that direction.
  static Aparato aparato(AudioObjectID id, std::string uid, std::optional<std::string> nombre,
                         std::vector<UInt32> entradas, std::vector<UInt32> salidas) {
    Aparato a;
    a.id = id;
    a.uid = std::move(uid);
    a.nombre = std::move(nombre);
    a.entradas = std::move(entradas);
    a.salidas = std::move(salidas);
    return a;
  }

  // Taken after the reset, so the check is for a return to this baseline and not to zero.
  long vivos_ = 0;
};

// Device 40 has two stereo input streams, so 2 + 2 = 4. An unknown device gives 0, the same answer
// as a device without channels in that direction.
TEST_F(Ca, LosCanalesSumanTodosLosFlujos) {
  simulado::sistema().aparatos = {aparato(40, "dos-estereo", "Interfaz", {2, 2}, {}),
                                  aparato(41, "altavoces", "Altavoces", {}, {2})};
  EXPECT_EQ(ca::canales(40, kAudioObjectPropertyScopeInput), 4u);
  EXPECT_EQ(ca::canales(40, kAudioObjectPropertyScopeOutput), 0u);
  EXPECT_EQ(ca::canales(41, kAudioObjectPropertyScopeOutput), 2u);
  EXPECT_EQ(ca::canales(99, kAudioObjectPropertyScopeInput), 0u);  // no such device
}

// Each device tests one rule: 42 is dropped for its UID prefix, 44 for its empty UID and 45 for
// having no channels, while 43 stays with an empty name. For outputs, 42 has channels as well, so
// only the prefix keeps it out.
TEST_F(Ca, LaListaDejaFueraNuestrosAgregadosYPoneElPredeterminadoPrimero) {
  auto& s = simulado::sistema();
  s.aparatos = {aparato(40, "mic-usb", "Micro USB", {1}, {}),
                aparato(41, "interno", "Micrófono y altavoces", {1}, {2}),
                aparato(42, std::string(kPrefijo) + "agregado.1234", "KESP KESP", {2}, {2}),
                aparato(43, "sin-nombre", std::nullopt, {2}, {}),
                aparato(44, "", "Sin UID", {2}, {}),
                aparato(45, "mudo", "Sin canales", {}, {})};
  // Device 41 is listed second by the system, so finding it first below proves that the default
  // was moved to the front.
  s.entrada = 41;
  s.salida = 41;
  const std::vector<Dispositivo> entradas{{"interno", "Micrófono y altavoces", true},
                                          {"mic-usb", "Micro USB", false},
                                          {"sin-nombre", "", false}};
  EXPECT_EQ(dispositivos(kAudioObjectPropertyScopeInput, kAudioHardwarePropertyDefaultInputDevice), entradas);
  const std::vector<Dispositivo> salidas{{"interno", "Micrófono y altavoces", true}};
  EXPECT_EQ(dispositivos(kAudioObjectPropertyScopeOutput, kAudioHardwarePropertyDefaultOutputDevice), salidas);

  // The command "dispositivos" prints the same, as JSON.
  EXPECT_EQ(lista_de_dispositivos().dump(),
            R"({"audioDelEquipoPorOmision":"todo","entradas":[{"id":"interno","nombre":"Micrófono y altavoces",)"
            R"("predeterminado":true},{"id":"mic-usb","nombre":"Micro USB","predeterminado":false},)"
            R"({"id":"sin-nombre","nombre":"","predeterminado":false}],"salidas":[{"id":"interno",)"
            R"("nombre":"Micrófono y altavoces","predeterminado":true}]})");
}

// "b" comes before "a" in the expected list, which would fail if the devices were sorted by name
// or UID.
TEST_F(Ca, SinPredeterminadoNadieLoEsYQuedaElOrdenDelSistema) {
  simulado::sistema().aparatos = {aparato(40, "b", "B", {1}, {}), aparato(41, "a", "A", {1}, {})};
  const std::vector<Dispositivo> esperado{{"b", "B", false}, {"a", "A", false}};
  EXPECT_EQ(dispositivos(kAudioObjectPropertyScopeInput, kAudioHardwarePropertyDefaultInputDevice), esperado);
}

TEST_F(Ca, TextosDeIdaYVuelta) {
  // The explicit length of 7 is needed because a plain C string would end at the NUL; the ñ takes
  // two bytes. The NUL is gone after the round trip, but the text behind it survives.
  const Cf s = Cf::texto(std::string_view("ab\0c ñ", 7));
  ASSERT_TRUE(s);
  EXPECT_EQ(ca::texto_de(s.como<CFStringRef>()), "abc ñ");
  EXPECT_EQ(ca::texto_de(nullptr), std::nullopt);
  EXPECT_FALSE(Cf::texto("\xff"));  // not UTF-8: CoreFoundation refuses
}

// The dictionary takes its own reference to each value: the count goes from 1 to 2 while it lives
// and back to 1 when the inner scope ends. Its keys are made from plain text, so a leaked one
// would show up in the fixture's object count.
TEST_F(Ca, ElDiccionarioRetieneLosValoresYSueltaSusClaves) {
  const Cf valor = Cf::texto("v");
  {
    const Cf d = Cf::diccionario({{"k", valor.get()}, {"b", kCFBooleanTrue}});
    ASSERT_TRUE(d);
    EXPECT_EQ(CFDictionaryGetCount(d.como<CFDictionaryRef>()), 2);
    EXPECT_EQ(CFGetRetainCount(valor.get()), 2);
    // A separate string with equal content finds the entry, so keys are compared by content and
    // not by pointer.
    const Cf clave = Cf::texto("k");
    EXPECT_EQ(CFDictionaryGetValue(d.como<CFDictionaryRef>(), clave.get()), valor.get());
  }
  EXPECT_EQ(CFGetRetainCount(valor.get()), 1);
  // A null value makes the whole dictionary fail instead of leaving that entry out.
  EXPECT_FALSE(Cf::diccionario({{"k", nullptr}}));
}

// Reading a list under an unknown selector returns the system's non-zero status as the error,
// whereas the device list reports no error and simply comes back empty.
TEST_F(Ca, UnaListaDeDispositivosQueNoSeLeeEsUnaListaVacia) {
  const auto l = ca::leer_lista('nada');
  ASSERT_FALSE(l);
  EXPECT_NE(l.error(), 0);
  EXPECT_EQ(dispositivos(kAudioObjectPropertyScopeInput, kAudioHardwarePropertyDefaultInputDevice),
            std::vector<Dispositivo>{});
}

TEST_F(Ca, ElFormatoDebeSerFlotanteDe32BitsYSuTextoLoMuestraEntero) {
  Aparato a = aparato(40, "mic", "Mic", {2}, {});
  // Flags 12 mean packed signed integers (8 + 4), here 16 bits wide: 2 channels of 2 bytes make
  // the 4 bytes per frame. The error must print every field, with the format ID as a plain number
  // and the rate with its decimal.
  a.formato = AudioStreamBasicDescription{44100.0, kAudioFormatLinearPCM, 12, 4, 1, 4, 2, 16, 0};
  simulado::sistema().aparatos = {a};
  EXPECT_EQ(ca::frecuencia(40),
            std::unexpected(std::string(
                "formato que no se sabe leer (AudioStreamBasicDescription { mSampleRate: 44100.0, mFormatID: 1819304813, "
                "mFormatFlags: 12, mBytesPerPacket: 4, mFramesPerPacket: 1, mBytesPerFrame: 4, mChannelsPerFrame: 2, "
                "mBitsPerChannel: 16, mReserved: 0 })")));
  // Flag 1 marks floating point, and 2 channels of 4 bytes give 8 bytes per frame. The half hertz
  // shows that the rate comes back without rounding.
  simulado::sistema().aparatos[0].formato = AudioStreamBasicDescription{44100.5, kAudioFormatLinearPCM, 1, 8, 1, 8, 2, 32, 0};
  EXPECT_EQ(ca::frecuencia(40), 44100.5);
  EXPECT_EQ(ca::frecuencia(99), std::unexpected(std::string("sin formato (560947818)")));  // '!obj'
}

}  // namespace
}  // namespace fuentes::macos
