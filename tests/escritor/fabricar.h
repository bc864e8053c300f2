// Building recording folders and chunk files for the writer's tests.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "apoyo/proceso.h"
#include "escritor/escritor.h"
#include "webm/flujo.h"
#include "webm/lector.h"

namespace fabricar {

namespace fs = std::filesystem;

inline std::vector<std::uint8_t> paquete(std::uint32_t n) {
  std::vector<std::uint8_t> p(120);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(n * 7 + i);
  return p;
}

inline diario::Diario diario_nuevo(std::uint64_t ahora = 1000) {
  diario::Diario d;
  d.meeting_id = "reunion";
  d.inicio_ms = d.ultima_senal_ms = ahora;
  return d;
}

// A writer over a fresh recording in `carpeta` (the reserve file left out to keep tests light).
inline escritor::Escritor escritor_nuevo(const fs::path& carpeta, diario::Diario d = diario_nuevo()) {
  fs::create_directories(carpeta);
  apoyo::escribir_archivo(carpeta / escritor::kReserva, "");  // an existing path is left alone
  auto e = escritor::Escritor::crear(carpeta, std::move(d), 312);
  if (!e) throw std::runtime_error(e.error().mensaje);
  return std::move(*e);
}

inline void agregar(escritor::Escritor& e, std::uint32_t n, std::uint64_t t = 5000,
                    std::vector<escritor::TrozoSellado>* sellados = nullptr) {
  for (std::uint32_t i = 0; i < n; ++i) {
    auto r = e.agregar_trama(paquete(i), t);
    if (!r) throw std::runtime_error(r.error().mensaje);
    if (*r && sellados) sellados->push_back(**r);
  }
}

inline webm::Bytes cluster(std::uint64_t ms, std::uint32_t bloques) {
  webm::Bytes b;
  for (std::uint32_t i = 0; i < bloques; ++i) webm::anadir_bloque(b, i, paquete(i));
  return webm::cluster(ms, b);
}

// A chunk file's bytes: optionally the stream header, then clusters of the given block counts.
inline webm::Bytes trozo(bool cabecera, std::uint64_t ms0, const std::vector<std::uint32_t>& clusters) {
  webm::Bytes b = cabecera ? webm::cabecera_de_flujo(42, 312) : webm::Bytes{};
  std::uint64_t ms = ms0;
  for (std::uint32_t n : clusters) {
    const webm::Bytes c = cluster(ms, n);
    b.insert(b.end(), c.begin(), c.end());
    ms += n * 20;
  }
  return b;
}

inline void escribir(const fs::path& ruta, const webm::Bytes& b) {
  fs::create_directories(ruta.parent_path());
  apoyo::escribir_archivo(ruta, std::string(b.begin(), b.end()));
}

inline webm::Bytes leer(const fs::path& ruta) {
  const std::string s = apoyo::leer_archivo(ruta);
  return webm::Bytes(s.begin(), s.end());
}

// Names of the entries of a folder, sorted ("" when it does not exist).
inline std::vector<std::string> nombres(const fs::path& carpeta) {
  std::vector<std::string> v;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(carpeta, ec)) v.push_back(e.path().filename());
  std::sort(v.begin(), v.end());
  return v;
}

// Timecode and block count of every top-level cluster, after an optional stream header.
struct ClusterLeido {
  std::uint64_t ms;
  std::uint32_t bloques;
  bool operator==(const ClusterLeido&) const = default;
};

struct Contenido {
  bool cabecera = false;
  std::uint64_t track_uid = 0;
  std::vector<ClusterLeido> clusters;
  bool entero = false;  // every byte accounted for
};

inline std::uint64_t entero_be(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (auto x : b) v = (v << 8) | x;
  return v;
}

inline Contenido contenido(const webm::Bytes& b) {
  Contenido c;
  webm::Lector l{b};
  while (l.pos < b.size()) {
    const std::size_t inicio = l.pos;
    auto h = l.cabecera();
    if (!h) return c;
    if (h->id == webm::id::kSegmento && !h->tamano) continue;  // its children follow
    if (!h->tamano || *h->tamano > b.size() - l.pos) return c;
    const auto carga = std::span(b).subspan(l.pos, *h->tamano);
    l.pos += *h->tamano;
    if (h->id == webm::id::kEbml) c.cabecera = inicio == 0;
    if (h->id == webm::id::kPistas) {
      // Tracks > TrackEntry > TrackUID (73 C5), found by a flat search of the small payload.
      for (std::size_t i = 0; i + 3 < carga.size(); ++i) {
        if (carga[i] == 0x73 && carga[i + 1] == 0xC5) {
          const std::size_t n = carga[i + 2] & 0x7F;
          c.track_uid = entero_be(carga.subspan(i + 3, n));
          break;
        }
      }
    }
    if (h->id == webm::id::kCluster) {
      webm::Lector d{carga};
      ClusterLeido cl{0, 0};
      while (d.pos < carga.size()) {
        auto x = d.cabecera();
        if (!x || !x->tamano) return c;
        if (x->id == webm::id::kTimecode) cl.ms = entero_be(carga.subspan(d.pos, *x->tamano));
        if (x->id == webm::id::kBloqueSimple) ++cl.bloques;
        d.pos += *x->tamano;
      }
      c.clusters.push_back(cl);
    }
  }
  c.entero = true;
  return c;
}

}  // namespace fabricar
