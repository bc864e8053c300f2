// The option reader's values (what a process cannot show: the values it keeps).
#include "main/argumentos.h"

#include <gtest/gtest.h>

#include "comun/numeros.h"

namespace principal {
namespace {

// Checks the option parser and its two number readers by calling them in-process and comparing the
// values they return. The first two tests settle which spellings of a number are accepted at all.
// The last two feed whole argument vectors through this helper to check repeated options, the
// option that takes the rest of the line, and pids too large to keep.
std::expected<Argumentos, std::string> leer(std::vector<std::string> v) { return leer_opciones(v); }

TEST(Opciones, NumerosConSignoMasYLimites) {
  EXPECT_EQ(comun::leer_natural("+30"), 30u);
  EXPECT_EQ(comun::leer_natural("18446744073709551615"), UINT64_MAX);
  // This is 2^64, one past the largest value, and it has to be refused instead of wrapping round
  // to 0.
  EXPECT_EQ(comun::leer_natural("18446744073709551616"), std::nullopt);
  for (const char* malo : {"", "+", "-", "-1", " 1", "1 ", "1e3", "0x10", "++1"})
    EXPECT_EQ(comun::leer_natural(malo), std::nullopt) << malo;
}

TEST(Opciones, DecimalCompletoYFinito) {
  EXPECT_EQ(leer_decimal("100"), 100.0);
  EXPECT_EQ(leer_decimal("-2.5e1"), -25.0);
  EXPECT_EQ(leer_decimal("+.5"), 0.5);
  EXPECT_EQ(leer_decimal("3."), 3.0);
  EXPECT_EQ(leer_decimal("007.25E-2"), 0.0725);
  EXPECT_EQ(leer_decimal("1e+2"), 100.0);
  EXPECT_EQ(leer_decimal("-0"), -0.0);
  EXPECT_EQ(leer_decimal("0.1"), 0.1);  // correctly rounded, as a literal is
  // Numbers out of a double's range, such as 1e999 and 1e-999, are refused just like malformed
  // text.
  for (const char* malo : {"", "+", "-", ".", "+.", "e5", ".e1", "1e", "1e+", "1e-", "1.5e2.0", "--1", "+-1", "nan",
                           "inf", "-infinity", "1e999", "1e-999", "1.0.0", "0x1p3", "0x10", " 1", "1 ", "1,5", "1f"})
    EXPECT_EQ(leer_decimal(malo), std::nullopt) << malo;
}

TEST(Opciones, RepetidasYResto) {
  // The second "--carpeta" takes "--b" as its value although it looks like an option, and what
  // follows "--relanzar" is no longer parsed, so the final "c" replaces nothing.
  auto a = leer({"--carpeta", "a", "--carpeta", "--b", "--reanudar", "--reanudar", "--relanzar", "/x", "--carpeta", "c"});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->carpeta, "--b");
  EXPECT_TRUE(a->reanudar);
  EXPECT_EQ(a->relanzar, (std::vector<std::string>{"/x", "--carpeta", "c"}));

  auto vacio = leer({"--relanzar"});
  ASSERT_TRUE(vacio);
  EXPECT_TRUE(vacio->relanzar.empty());
}

TEST(Opciones, PidQueNoCabeNoSeDa) {
  auto a = leer({"--pid", "12", "--excluir-pid", "4294967296", "--pid", "4294967296"});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->pid, 12u);  // the oversized repetition counts as not given
  EXPECT_EQ(a->excluir_pid, std::nullopt);
  auto b = leer({"--pid", "4294967295", "--huerfana-tras-s", "+30", "--ms", "0"});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->pid, 4294967295u);
  EXPECT_EQ(b->huerfana_tras_s, 30u);
}

}  // namespace
}  // namespace principal
