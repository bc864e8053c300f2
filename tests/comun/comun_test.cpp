/*
 * Checks three independent helpers: compact JSON text, UTF-8 validation and the shortening of
 * thread names.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "comun/hilo.h"
#include "comun/json.h"
#include "comun/utf8.h"

namespace comun {
namespace {

TEST(Json, CompactoOrdenadoPorBytesSinNoFinitos) {
  Json v = {{"zeta", 1}, {"Zeta", 2}, {"alfa", std::numeric_limits<double>::quiet_NaN()},
            {"b", {{"y", -std::numeric_limits<double>::infinity()}, {"x", "ñ€"}}}, {"á", true}};
  // Keys sort by byte, so "Zeta" (0x5A) precedes "alfa" and "á" (0xC3) comes last; NaN and
  // infinity become null, nested ones too.
  EXPECT_EQ(compacto(v), R"({"Zeta":2,"alfa":null,"b":{"x":"ñ€","y":null},"zeta":1,"á":true})");
}

TEST(Utf8, AceptaBienFormadoRechazaElResto) {
  for (const char* bueno : {"", "abc", "ñ", "€", "\xf0\x9f\x8e\xa4"}) EXPECT_TRUE(utf8_valido(bueno)) << bueno;
  // In order: an impossible byte, a cut sequence, an overlong "/", a surrogate, a value above
  // U+10FFFF and a stray continuation byte.
  for (const char* malo : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\x80"})
    EXPECT_FALSE(utf8_valido(malo));
}

TEST(Hilo, NombresLargosConservanSuNumero) {
  EXPECT_EQ(nombre_de_hilo("canal"), "canal");
  EXPECT_EQ(nombre_de_hilo("canal-12-salida"), "canal-12-salida");
  // 17 characters must fit in 15, so letters before the number go and the final "-0" stays.
  EXPECT_EQ(nombre_de_hilo("fuente-simulada-0"), "fuente-simula-0");
  EXPECT_EQ(nombre_de_hilo("canal-123-salida"), "canal-123-salid");
  EXPECT_EQ(nombre_de_hilo("canal-1234567-salida").size(), 15u);
  EXPECT_NE(nombre_de_hilo("canal-1234567-salida").find("1234567"), std::string::npos);
}

}  // namespace
}  // namespace comun
