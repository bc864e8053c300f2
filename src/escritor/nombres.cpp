/*
 * Turns the names of part folders and chunk files back into numbers. Each public function strips
 * the fixed text around the digits and leaves them to one strict decimal reader, so a single bad
 * piece gives no result for the whole name.
 */
#include "escritor/nombres.h"

#include <limits>

#include "comun/utf8.h"

namespace escritor {
namespace {

// At least one digit and nothing else after an optional "+"; no overflow past `maximo`.
std::optional<std::uint64_t> decimal(std::string_view t, std::uint64_t maximo) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so `v` cannot wrap. With `maximo` 4294967295 and `v` 429496729, a
    // next digit 5 passes (4294967290 / 10 = 429496729) and 6 is refused (4294967289 / 10 =
    // 429496728).
    if (v > (maximo - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<std::uint32_t> numero_de_parte(std::string_view nombre) {
  if (!comun::utf8_valido(nombre) || !nombre.starts_with('p')) return std::nullopt;
  auto n = decimal(nombre.substr(1), std::numeric_limits<std::uint32_t>::max());
  if (!n) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

namespace {

std::optional<NombreDeTrozo> nombre_con_fin(std::string_view nombre, std::string_view kFin) {  if (!comun::utf8_valido(nombre) || nombre.size() < kFin.size() || !nombre.ends_with(kFin)) return std::nullopt;
  const std::string_view resto = nombre.substr(0, nombre.size() - kFin.size());
  // A second "-" stays in the time's text, where `decimal` refuses it: "3--5" gives nothing.
  const std::size_t guion = resto.find('-');
  if (guion == std::string_view::npos) return std::nullopt;
  auto indice = decimal(resto.substr(0, guion), std::numeric_limits<std::uint32_t>::max());
  auto t = decimal(resto.substr(guion + 1), std::numeric_limits<std::uint64_t>::max());
  if (!indice || !t) return std::nullopt;
  return NombreDeTrozo{static_cast<std::uint32_t>(*indice), *t};
}

}  // namespace

// A sealed name never matches here, nor an unsealed one below, since the two endings exclude each
// other.
std::optional<NombreDeTrozo> nombre_de_trozo_sin_sellar(std::string_view nombre) {
  return nombre_con_fin(nombre, ".webm.part");
}

std::optional<NombreDeTrozo> nombre_de_trozo_sellado(std::string_view nombre) {
  return nombre_con_fin(nombre, ".webm");
}

}  // namespace escritor
