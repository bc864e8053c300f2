/*
 * Turns the argument list into one command call and returns its exit status. Version and help
 * answer first; then the encoding, the options, the source and the command word are checked in
 * that order, so a bad option is reported before an unknown command. A failed check ends the
 * process through `uso`, which does not return, and that is why the code after a check can use the
 * value without testing it again.
 */
#include "main/despacho.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "comun/error.h"
#include "comun/utf8.h"
#include "disco/leer.h"
#include "main/argumentos.h"
#include "main/ayuda.h"
#include "main/ordenes.h"
#include "main/uso.h"

namespace principal {
namespace {

constexpr std::string_view kOrdenes[] = {"grabar",       "sellar", "capacidades", "permisos",
                                         "dispositivos", "codigo", "suspender"};

// Compared with a length in bytes, not characters: eight two-byte letters are enough.
constexpr std::size_t kLargoMinimoSecreto = 16;

motor::Opciones opciones_de_grabar(const Argumentos& a) {
  if (!a.carpeta) uso("falta --carpeta");
  if (!a.reunion && !a.reanudar) uso("falta --reunion o --reanudar");
  const char* secreto = std::getenv("KESPKESP_SECRETO");
  if (!secreto || !comun::utf8_valido(secreto)) uso("falta KESPKESP_SECRETO");
  if (std::string_view(secreto).size() < kLargoMinimoSecreto) uso("KESPKESP_SECRETO es demasiado corto");

  motor::Opciones o;
  o.simulada = a.fuente == "simulada";
  o.ppm = a.ppm;
  o.carpeta = *a.carpeta;
  o.secreto = secreto;
  o.relanzar = a.relanzar;
  // With --reanudar, a --reunion given as well is dropped without an error.
  if (!a.reanudar) o.reunion = a.reunion;
  o.entrada = a.entrada;
  o.salida = a.salida;
  o.excluir_pid = a.excluir_pid;
  o.huerfana_tras = std::chrono::seconds(a.huerfana_tras_s.value_or(motor::kHuerfanaPorOmisionS));
  o.parte_nueva = a.parte_nueva;
  o.audio_del_equipo = a.audio_del_equipo;
  o.micro_silenciado = a.micro_silenciado;
  return o;
}

// Holds the whole file in memory before the command starts; a read failure leaves as a usage
// error, with status 2.
std::string leer_todo(const std::string& ruta) {
  auto contenido = disco::leer_archivo(ruta);
  if (!contenido) uso(comun::Error::del_sistema(contenido.error().codigo).mensaje);
  return std::move(*contenido);
}

}  // namespace

int despachar(std::span<const std::string> argumentos) {
  if (argumentos.empty()) uso("falta la orden");
  if (argumentos.front() == "--version") {
    std::fputs(fmt::format("{}\n", kVersion).c_str(), stdout);
    return 0;
  }
  // Like "--version", only in first place: after a command word it is an unknown argument.
  if (argumentos.front() == "--help" || argumentos.front() == "-h") {
    std::fwrite(kAyuda.data(), 1, kAyuda.size(), stdout);
    return 0;
  }
  // Every text the program handles is UTF-8; a malformed argument is refused before it is read.
  for (std::size_t i = 0; i < argumentos.size(); ++i) {
    // Positions in the message count from 1 and include the command word: in "grabar --carpeta X",
    // a malformed X is argument 3.
    if (!comun::utf8_valido(argumentos[i]))
      uso(fmt::format("el argumento {} no es UTF-8 válido", i + 1));
  }

  const std::string& orden = argumentos.front();
  auto leidos = leer_opciones(argumentos.subspan(1));
  if (!leidos) uso(leidos.error());
  const Argumentos& a = *leidos;

  if (a.fuente && *a.fuente != "sistema" && *a.fuente != "simulada")
    uso(fmt::format("fuente desconocida: {}", *a.fuente));
  if (std::find(std::begin(kOrdenes), std::end(kOrdenes), orden) == std::end(kOrdenes))
    uso(fmt::format("orden desconocida: {}", orden));

  if (orden == "grabar") return orden_grabar(opciones_de_grabar(a));
  if (orden == "sellar") {
    if (!a.carpeta) uso("falta --carpeta");
    return orden_sellar(*a.carpeta);
  }
  if (orden == "codigo") {
    if (!a.carpeta) uso("falta --carpeta con el fichero .f32");
    return orden_codigo(leer_todo(*a.carpeta));
  }
  if (orden == "suspender") {
    if (!a.pid) uso("falta --pid");
    return orden_suspender(*a.pid, a.ms);
  }
  // Without --fuente the empty optional compares unequal to the text, so the real system is
  // probed.
  if (orden == "capacidades") return orden_capacidades(a.fuente == "simulada");
  if (orden == "permisos") return orden_permisos();
  // Only "dispositivos" is left by now; a name added to `kOrdenes` without a branch of its own
  // above would land here too.
  return orden_dispositivos();
}

}  // namespace principal
