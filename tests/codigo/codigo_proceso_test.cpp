// "codigo" as the program runs it: a file of little-endian floats in, one JSON line out.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "apoyo/proceso.h"
#include "comun/json.h"
#include "muestras.h"

namespace {

// Copies the floats as they lie in memory, so the result is little-endian only on a little-endian
// host.
std::string bytes_de(const std::vector<float>& v) {
  std::string s(v.size() * sizeof(float), '\0');
  std::memcpy(s.data(), v.data(), s.size());
  return s;
}

TEST(OrdenCodigo, ReadsBothChannelsOfAMix) {
  apoyo::CarpetaTemporal c;
  const std::string ruta = c.ruta + "/mezcla.f32";
  apoyo::escribir_archivo(ruta, bytes_de(codigo::prueba::mezcla(3)) + "xyz");  // a stray tail
  const auto s = apoyo::kesp({"codigo", "--carpeta", ruta});
  ASSERT_EQ(s.estado, 0) << s.error;
  EXPECT_EQ(s.error, "");
  ASSERT_FALSE(s.salida.empty());
  EXPECT_EQ(s.salida.back(), '\n');
  const auto j = comun::Json::parse(s.salida);
  EXPECT_EQ(comun::compacto(j) + "\n", s.salida);  // compact, keys in order
  // Microphone words start on the second and the computer audio's half a second later, so word k
  // is expected at 1000k or 500 + 1000k ms, give or take 5 ms.
  for (const auto& [clave, inicio] : {std::pair{"micro", 0.0}, std::pair{"sistema", 500.0}}) {
    ASSERT_EQ(j[clave].size(), 3u) << clave;
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(j[clave][k]["segundo"], k);
      EXPECT_NEAR(j[clave][k]["ms"].get<double>(), inicio + 1000.0 * k, 5.0);
    }
  }
}

TEST(OrdenCodigo, FilesTooShortForAWord) {
  apoyo::CarpetaTemporal c;
  const auto un_segundo = bytes_de(codigo::prueba::canal(false, 0, 1));
  // No bytes at all, one float with three bytes over, and 95999 bytes, one short of the 24000
  // floats (96000 bytes) that hold a word. Each must give two empty lists and status 0.
  for (const std::string& contenido : {std::string(), std::string(7, '\x3f'), un_segundo.substr(0, 95999)}) {
    const std::string ruta = c.ruta + "/corto.f32";
    apoyo::escribir_archivo(ruta, contenido);
    const auto s = apoyo::kesp({"codigo", "--carpeta", ruta});
    EXPECT_EQ(s.estado, 0) << contenido.size();
    EXPECT_EQ(s.salida, "{\"micro\":[],\"sistema\":[]}\n") << contenido.size();
  }
}

// A missing file, a folder in place of a file and a missing option must each end with status 2,
// one exact line on standard error and nothing on standard output. The first two carry the
// system's own error text.
TEST(OrdenCodigo, UnreadableFileIsAUsageError) {
  apoyo::CarpetaTemporal c;
  struct Caso {
    std::vector<std::string> argumentos;
    std::string error;
  };
  const Caso casos[] = {
      {{"codigo", "--carpeta", c.ruta + "/no-existe.f32"}, "kesp-captura: No such file or directory\n"},
      {{"codigo", "--carpeta", c.ruta}, "kesp-captura: Is a directory\n"},
      {{"codigo"}, "kesp-captura: falta --carpeta con el fichero .f32\n"},
  };
  for (const Caso& k : casos) {
    const auto s = apoyo::kesp(k.argumentos);
    EXPECT_EQ(s.estado, 2);
    EXPECT_EQ(s.salida, "");
    EXPECT_EQ(s.error, k.error);
  }
}

}  // namespace
