#include "main/argumentos.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "comun/numeros.h"

namespace principal {
namespace {

enum class Tipo { Interruptor, Texto, Numero, Decimal, Resto };

struct Opcion {
  std::string_view nombre;
  Tipo tipo;
};

constexpr Opcion kOpciones[] = {
    {"--carpeta", Tipo::Texto},        {"--reunion", Tipo::Texto},
    {"--reanudar", Tipo::Interruptor}, {"--parte-nueva", Tipo::Interruptor},
    {"--audio-del-equipo", Tipo::Interruptor}, {"--micro-silenciado", Tipo::Interruptor},
    {"--entrada", Tipo::Texto},        {"--salida", Tipo::Texto},
    {"--excluir-pid", Tipo::Numero},   {"--fuente", Tipo::Texto},
    {"--ppm", Tipo::Decimal},          {"--huerfana-tras-s", Tipo::Numero},
    {"--pid", Tipo::Numero},           {"--ms", Tipo::Numero},
    {"--relanzar", Tipo::Resto},
};

const Opcion* buscar(std::string_view nombre) {
  for (const auto& o : kOpciones)
    if (o.nombre == nombre) return &o;
  return nullptr;
}

// Process ids travel as u32; a larger number leaves the option unset.
std::optional<std::uint32_t> como_pid(std::uint64_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

void asignar_texto(Argumentos& a, std::string_view nombre, const std::string& valor) {
  if (nombre == "--carpeta") a.carpeta = valor;
  else if (nombre == "--reunion") a.reunion = valor;
  else if (nombre == "--entrada") a.entrada = valor;
  else if (nombre == "--salida") a.salida = valor;
  else if (nombre == "--fuente") a.fuente = valor;
}

void asignar_interruptor(Argumentos& a, std::string_view nombre) {
  if (nombre == "--reanudar") a.reanudar = true;
  else if (nombre == "--parte-nueva") a.parte_nueva = true;
  else if (nombre == "--audio-del-equipo") a.audio_del_equipo = true;
  else if (nombre == "--micro-silenciado") a.micro_silenciado = true;
}

void asignar_numero(Argumentos& a, std::string_view nombre, std::uint64_t n) {
  // A pid that does not fit in 32 bits counts as not given: an earlier value stays.
  if (nombre == "--excluir-pid") {
    if (auto p = como_pid(n)) a.excluir_pid = p;
  } else if (nombre == "--pid") {
    if (auto p = como_pid(n)) a.pid = p;
  }
  else if (nombre == "--huerfana-tras-s") a.huerfana_tras_s = n;
  else if (nombre == "--ms") a.ms = n;
}

}  // namespace

std::optional<double> leer_decimal(std::string_view texto) {
  bool negativo = false;
  if (!texto.empty() && (texto.front() == '+' || texto.front() == '-')) {
    negativo = texto.front() == '-';
    texto.remove_prefix(1);
  }
  // Digits with at most one point and at least one digit, then an optional exponent with
  // digits: no "inf" or "nan" (a clock error must be a finite number), no hexadecimal, no
  // spaces. Checked here because strtod, which converts it, takes all of those; the decimal
  // floating-point from_chars is missing from Apple's libc++.
  std::size_t i = 0, digitos = 0;
  const auto cifras = [&] {
    std::size_t n = 0;
    for (; i < texto.size() && std::isdigit(static_cast<unsigned char>(texto[i])); ++i) ++n;
    return n;
  };
  digitos += cifras();
  if (i < texto.size() && texto[i] == '.') {
    ++i;
    digitos += cifras();
  }
  if (digitos == 0) return std::nullopt;
  if (i < texto.size() && (texto[i] == 'e' || texto[i] == 'E')) {
    ++i;
    if (i < texto.size() && (texto[i] == '+' || texto[i] == '-')) ++i;
    if (cifras() == 0) return std::nullopt;
  }
  if (i != texto.size()) return std::nullopt;
  // The program never sets a locale: strtod reads the point of the "C" locale.
  const std::string copia(texto);
  errno = 0;
  const double d = std::strtod(copia.c_str(), nullptr);
  // Out of range either way: too large is infinite, too small underflows to zero.
  if (!std::isfinite(d) || (errno == ERANGE && d == 0.0)) return std::nullopt;
  return negativo ? -d : d;
}

std::expected<Argumentos, std::string> leer_opciones(std::span<const std::string> opciones) {
  Argumentos a;
  for (std::size_t i = 0; i < opciones.size(); ++i) {
    const std::string& arg = opciones[i];
    const Opcion* o = buscar(arg);
    if (!o) return std::unexpected(fmt::format("argumento desconocido: {}", arg));
    if (o->tipo == Tipo::Interruptor) {
      asignar_interruptor(a, o->nombre);
      continue;
    }
    if (o->tipo == Tipo::Resto) {
      a.relanzar.assign(opciones.begin() + static_cast<std::ptrdiff_t>(i) + 1, opciones.end());
      break;
    }
    if (i + 1 >= opciones.size()) return std::unexpected(fmt::format("falta el valor de {}", arg));
    const std::string& valor = opciones[++i];
    switch (o->tipo) {
      case Tipo::Texto:
        asignar_texto(a, o->nombre, valor);
        break;
      case Tipo::Numero: {
        const auto n = comun::leer_natural(valor);
        if (!n) return std::unexpected(fmt::format("{} no es un número", arg));
        asignar_numero(a, o->nombre, *n);
        break;
      }
      case Tipo::Decimal: {
        const auto d = leer_decimal(valor);
        if (!d) return std::unexpected(std::string("--ppm no es un número"));
        a.ppm = *d;
        break;
      }
      default:
        break;
    }
  }
  return a;
}

}  // namespace principal
