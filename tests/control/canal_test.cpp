/*
 * Checks how a control channel opens: what it publishes in canal.json, how an unusable folder is
 * reported, which addresses accept connections and how connections are numbered. Channels are
 * opened inside this process on temporary folders and probed through real sockets.
 */
#include "control/canal.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "banco.h"

namespace control {
namespace {

using namespace prueba;
namespace fs = std::filesystem;

// The exact bytes canal.json must hold, with no spaces or final newline. The pid is this test's
// own because the channel runs in its process.
std::string descubrimiento(std::uint16_t puerto) {
  return "{\"pid\":" + std::to_string(::getpid()) + ",\"puerto\":" + std::to_string(puerto) + "}";
}

TEST(Abrir, PublicaPidYPuertoReemplazandoLoAnteriorYCreandoLaCarpeta) {
  apoyo::CarpetaTemporal c;
  // Two levels are missing, so opening has to create the parent as well.
  const fs::path carpeta = fs::path(c.ruta) / "nueva" / "grabacion";
  auto buzon = crear_buzon();
  auto uno = Canal::abrir(carpeta, kSecreto, buzon.remitente);
  ASSERT_TRUE(uno) << uno.error().mensaje;
  EXPECT_EQ(apoyo::leer_archivo(carpeta / "canal.json"), descubrimiento(uno->puerto));

  // The old content is longer than the new one, so writing over it without truncating would leave
  // a tail and break the comparison below.
  apoyo::escribir_archivo(carpeta / "canal.json", std::string(200, ' ') + "{\"pid\":1,\"puerto\":1} vieja");
  auto dos = Canal::abrir(carpeta, kSecreto, buzon.remitente);
  ASSERT_TRUE(dos);
  // The first channel is still open and holds its port, so the second must get another.
  EXPECT_NE(uno->puerto, dos->puerto);
  EXPECT_EQ(apoyo::leer_archivo(carpeta / "canal.json"), descubrimiento(dos->puerto));
  EXPECT_FALSE(fs::exists(carpeta / "canal.json.tmp"));
}

TEST(Abrir, UnaCarpetaInservibleEsUnErrorSinElSecreto) {
  apoyo::CarpetaTemporal c;
  const fs::path archivo = fs::path(c.ruta) / "archivo";
  apoyo::escribir_archivo(archivo, "no es una carpeta");
  auto r = Canal::abrir(archivo / "sub", kSecreto, crear_buzon().remitente);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().codigo, ENOTDIR);
  EXPECT_EQ(r.error().mensaje.find(kSecreto), std::string::npos);
}

// Whether a TCP connection to `direccion`:`puerto` (IPv4 or IPv6 text) is accepted.
bool alcanzable(const std::string& direccion, std::uint16_t puerto) {
  // Both pointers view the same zeroed storage, which is large enough for either family; ss_family
  // below reads whatever the chosen branch wrote.
  sockaddr_storage dir{};
  socklen_t largo;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&dir);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&dir);
  // inet_pton returns 1 only for valid IPv4 text, so this call also decides the family.
  if (::inet_pton(AF_INET, direccion.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(puerto);
    largo = sizeof *v4;
  } else {
    EXPECT_EQ(::inet_pton(AF_INET6, direccion.c_str(), &v6->sin6_addr), 1) << direccion;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(puerto);
    largo = sizeof *v6;
  }
  comun::Fd s(::socket(dir.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return false;  // no IPv6 on this machine: nothing there can reach the channel
  return ::connect(s.get(), reinterpret_cast<sockaddr*>(&dir), largo) == 0;
}

TEST(Abrir, SoloSeEscuchaEnElBucleLocalIPv4) {
  Banco b;
  EXPECT_TRUE(alcanzable("127.0.0.1", b.canal.puerto));
  std::vector<std::string> otras = {"127.0.0.2", "::1", "::ffff:127.0.0.2"};
  ifaddrs* lista = nullptr;
  ASSERT_EQ(::getifaddrs(&lista), 0);
  for (ifaddrs* i = lista; i; i = i->ifa_next) {
    // getifaddrs may list an interface without an address, so the null check comes before the
    // family is read.
    if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6)) continue;
    char texto[INET6_ADDRSTRLEN];
    const void* a = i->ifa_addr->sa_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr);
    ::inet_ntop(i->ifa_addr->sa_family, a, texto, sizeof texto);
    // Link-local IPv6 addresses need an interface scope that this text lacks, so connecting to
    // them would fail whatever the channel does.
    if (std::string(texto) != "127.0.0.1" && !std::string(texto).starts_with("fe80")) otras.emplace_back(texto);
  }
  ::freeifaddrs(lista);
  for (const auto& d : otras) EXPECT_FALSE(alcanzable(d, b.canal.puerto)) << d;
}

TEST(Abrir, CadaConexionAceptadaGastaUnNumero) {
  Banco b;
  { Cliente sin_saludo(b.canal.puerto); }  // number 1, closed before the handshake
  Cliente c(b.canal.puerto);
  c.saludar();
  EXPECT_EQ(b.esperar<Conectada>().conexion, 2u);
}

}  // namespace
}  // namespace control
