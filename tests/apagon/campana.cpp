#include "apagon/campana.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "apoyo/grabacion.h"
#include "apoyo/proceso.h"

namespace apagon {

namespace fs = std::filesystem;

const char* nombre(Ventana v) {
  switch (v) {
    case Ventana::arranque: return "arranque";
    case Ventana::sello: return "sello";
    case Ventana::parte: return "parte";
    case Ventana::guardado: return "guardado";
    case Ventana::azar: return "azar";
  }
  return "?";
}

namespace {

constexpr const char* kGrabacion = "/grabacion";

bool es_trozo_abierto(const std::string& ruta) { return ruta.ends_with(".webm.part"); }

// The operations that reach the disk's durable state, or are a step of a seal (the mount holds
// only the recording, and its root's sync makes the recording folder durable). The reserve's
// 64 writes of 1 MiB and the run log's lines are none of that.
bool cuenta(const Operacion& op) {
  if (op.tipo == Tipo::escritura) return !op.ruta.ends_with("reserva.bin") && !op.ruta.ends_with("motor.log");
  return true;
}

// One window of operations around a journal save (or start-up) while it is open.
struct Abierta {
  int id = 0;
  bool renombro_trozo = false;
  bool creo_parte = false;
};

// Everything the observer keeps; it runs on the filesystem's thread.
struct Cortador {
  Sistema& sistema;
  fs::path cortes;
  Plan plan;
  Reloj::time_point inicio;
  std::mt19937_64 azar;
  std::vector<Reloj::time_point> instantes;  // random cuts still to come, latest first
  std::optional<std::uint64_t> cortar_despues_de;  // a random cut put off to the op's end
  bool arrancando = true;
  std::optional<Abierta> ventana;
  int ventanas = 0;
  std::map<int, Ventana> tipo_de_ventana;
  std::uint64_t audio_sincronizado = 0;
  std::mutex m;  // the states, read by the driver once the recording is over
  std::vector<EstadoDeCorte> estados;
  std::vector<int> ventana_de_estado;  // -1 for random cuts
  double corte_maximo_ms = 0, cortes_ms = 0;

  Cortador(Sistema& s, fs::path c, const Plan& p)
      : sistema(s), cortes(std::move(c)), plan(p), inicio(Reloj::now()), azar(p.semilla) {}

  void cortar(const Operacion& op, Momento momento, Perdida perdida, std::uint64_t semilla, int id_ventana) {
    const std::string nombre = fmt::format("{:04}", estados.size());
    const fs::path destino = cortes / nombre;
    const auto t0 = Reloj::now();
    sistema.cortar(destino, perdida, semilla);
    const double ms = std::chrono::duration<double, std::milli>(Reloj::now() - t0).count();
    corte_maximo_ms = std::max(corte_maximo_ms, ms);
    cortes_ms += ms;
    EstadoDeCorte e;
    e.nombre = fmt::format("{} {} {} {}{}{} {}", nombre, momento == Momento::antes ? "antes de" : "tras",
                           apagon::nombre(op.tipo), op.ruta, op.destino.empty() ? "" : " -> ", op.destino,
                           perdida == Perdida::entera ? "entera" : fmt::format("parcial/{}", semilla));
    e.carpeta = destino / "grabacion";
    e.cuando = Reloj::now();
    e.perdida = perdida;
    e.audio_sincronizado = audio_sincronizado;
    std::lock_guard<std::mutex> c(m);
    estados.push_back(std::move(e));
    ventana_de_estado.push_back(id_ventana);
  }

  void cerrar_ventana() {
    if (!ventana) return;
    Ventana v = Ventana::guardado;
    if (ventana->id == 0) v = Ventana::arranque;
    else if (ventana->renombro_trozo) v = Ventana::sello;
    else if (ventana->creo_parte) v = Ventana::parte;
    tipo_de_ventana[ventana->id] = v;
    ventana.reset();
  }

  void observar(const Operacion& op, Momento momento) {
    if (!cuenta(op)) return;
    const bool guardado = op.tipo == Tipo::creacion && op.ruta == std::string(kGrabacion) + "/captura.json.tmp";
    if (momento == Momento::antes && guardado && !arrancando) {
      cerrar_ventana();
      ventana = Abierta{++ventanas};
    }
    if (arrancando && !ventana) ventana = Abierta{0};

    if (ventana) {
      if (op.tipo == Tipo::renombre && op.destino.ends_with(".webm")) ventana->renombro_trozo = true;
      if (op.tipo == Tipo::creacion && op.ruta.find("/p", std::string_view(kGrabacion).size()) != std::string::npos &&
          op.ruta.find('/', std::string_view(kGrabacion).size() + 1) == std::string::npos)
        ventana->creo_parte = true;
      const std::uint64_t base = plan.semilla * 1'000'003 + op.numero * 2 + (momento == Momento::despues);
      cortar(op, momento, Perdida::entera, 0, ventana->id);
      for (int k = 0; k < plan.parciales_por_punto; ++k)
        cortar(op, momento, Perdida::parcial, base * 7 + static_cast<std::uint64_t>(k), ventana->id);
    }

    if (momento == Momento::despues && op.tipo == Tipo::sincronia && es_trozo_abierto(op.ruta)) {
      ++audio_sincronizado;
      // A window ends with the first synced cluster after it; one that made a part folder (or
      // start-up, which makes the first) lasts until the next journal save begins: until then
      // only the program's own sync of that folder keeps its synced clusters.
      arrancando = false;
      if (ventana && ventana->id != 0 && !ventana->creo_parte) cerrar_ventana();
    }

    // Random moments: the first operation after each, before or after it by seed.
    if (momento == Momento::despues && cortar_despues_de == op.numero) {
      cortar_despues_de.reset();
      const bool parcial = (azar() & 1) != 0;
      cortar(op, momento, parcial ? Perdida::parcial : Perdida::entera, azar(), -1);
    }
    if (momento == Momento::antes && !instantes.empty() && Reloj::now() >= instantes.back()) {
      instantes.pop_back();
      if ((azar() & 1) != 0) {
        const bool parcial = (azar() & 1) != 0;
        cortar(op, momento, parcial ? Perdida::parcial : Perdida::entera, azar(), -1);
      } else {
        cortar_despues_de = op.numero;
      }
    }
  }
};

// A hash of a folder's names and contents: equal cut states are checked once.
std::size_t huella(const fs::path& carpeta) {
  std::vector<std::string> partes;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(carpeta, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), carpeta).string();
    if (it->is_directory()) partes.push_back("d " + rel);
    else partes.push_back("f " + rel + "\n" + apoyo::leer_archivo(it->path().string()));
  }
  std::sort(partes.begin(), partes.end());
  std::size_t h = 0;
  for (const auto& p : partes) h = h * 1'000'003 ^ std::hash<std::string>{}(p);
  return h;
}

}  // namespace

Informe campana(Sistema& sistema, const fs::path& punto, const fs::path& cortes, const Plan& plan, int en_paralelo) {
  Informe informe;
  Cortador k(sistema, cortes, plan);
  {
    std::uniform_int_distribution<std::int64_t> en(0, plan.duracion.count());
    for (int i = 0; i < plan.aleatorios; ++i) k.instantes.push_back(k.inicio + std::chrono::milliseconds(en(k.azar)));
    std::sort(k.instantes.rbegin(), k.instantes.rend());
  }
  sistema.observar([&k](const Operacion& op, Momento momento) { k.observar(op, momento); });

  // The run: pause, rotation and a full disk, at moments that move a little with the seed.
  Historia historia;
  std::mt19937_64 azar(plan.semilla ^ 0x5eed);
  auto hacia = [&](int ms) { return std::chrono::milliseconds(ms + static_cast<int>(azar() % 1000)); };
  struct Paso {
    std::chrono::milliseconds en;
    std::function<void(apoyo::Cliente&)> accion;
  };
  std::vector<Paso> pasos = {
      {hacia(12000), [&](apoyo::Cliente& c) {
         auto r = c.pedir("pausar");
         if (r && (*r)["ok"] == true) historia.pausas_ms.push_back((*r)["datos"]["capturadoMs"].get<std::uint64_t>());
         else informe.error = "pausar: " + (r ? r->dump() : std::string("sin respuesta"));
       }},
      {hacia(14000), [&](apoyo::Cliente& c) { c.pedir("reanudar"); }},
      {hacia(17500), [&](apoyo::Cliente& c) { c.pedir("rotar"); }},
      {hacia(20500), [&](apoyo::Cliente&) { sistema.llenar(true); }},
      {hacia(28500), [&](apoyo::Cliente&) { sistema.llenar(false); }},
  };
  {
    apoyo::Grabacion g({"--audio-del-equipo"}, (punto / "grabacion").string());
    auto c = apoyo::Cliente::conectar(g.carpeta);
    if (!c) {
      informe.error = "no se pudo conectar con la grabación";
    } else {
      std::size_t siguiente = 0;
      const auto origen = k.inicio;
      while (Reloj::now() - origen < plan.duracion) {
        if (siguiente < pasos.size() && Reloj::now() - origen >= pasos[siguiente].en) pasos[siguiente++].accion(*c);
        if (auto r = c->pedir("estado"); r && (*r)["ok"] == true) {
          const auto& d = (*r)["datos"];
          historia.muestras.push_back({Reloj::now(), d["capturadoMs"], d["retenidoMs"]});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
      sistema.llenar(false);
      auto r = c->pedir("parar", comun::Json::object(), std::chrono::seconds(30));
      if (!r || (*r)["ok"] != true) {
        informe.error = "parar: " + (r ? r->dump() : std::string("sin respuesta"));
      } else {
        // The final position, after the last seal: it brackets the cuts made while stopping.
        const auto& d = (*r)["datos"];
        historia.muestras.push_back({Reloj::now(), d["capturadoMs"], d["retenidoMs"]});
      }
      auto fin = g.esperar(std::chrono::seconds(30));
      if (!fin || fin->estado != 0) informe.error = "la grabación no terminó con 0";
    }
  }
  sistema.observar(nullptr);
  k.cerrar_ventana();
  informe.corte_maximo_ms = k.corte_maximo_ms;
  informe.cortes_ms = k.cortes_ms;

  // Which states to check: each distinct one of the chosen windows and every random one.
  std::map<Ventana, std::set<int>> numeros;
  std::map<int, int> numero_de;
  for (const auto& [id, v] : k.tipo_de_ventana) {
    numero_de[id] = static_cast<int>(numeros[v].size());
    numeros[v].insert(id);
    ++informe.ventanas[v];
  }
  std::vector<EstadoDeCorte> elegidos;
  // States equal to an earlier one are checked once; the loss is still measured at each of them,
  // since the same durable state later in time means more audio lost.
  std::map<std::size_t, std::size_t> vistos;  // contents -> the checked state
  std::vector<std::pair<EstadoDeCorte, std::size_t>> repetidos;
  for (std::size_t i = 0; i < k.estados.size(); ++i) {
    EstadoDeCorte e = k.estados[i];
    const int id = k.ventana_de_estado[i];
    if (id >= 0) {
      e.ventana = k.tipo_de_ventana.count(id) ? k.tipo_de_ventana[id] : Ventana::guardado;
      e.numero_de_ventana = numero_de[id];
      const bool elegido = plan.todas_las_ventanas || e.ventana == Ventana::arranque || e.ventana == Ventana::parte ||
                           (e.ventana == Ventana::sello && e.numero_de_ventana == 0);
      if (!elegido) continue;
    }
    ++informe.puntos;
    ++informe.puntos_por_ventana[e.ventana];
    const auto [it, nuevo] = vistos.emplace(huella(e.carpeta.parent_path()), elegidos.size());
    if (!nuevo) {
      repetidos.emplace_back(std::move(e), it->second);
      continue;
    }
    elegidos.push_back(std::move(e));
  }
  informe.distintos = static_cast<int>(elegidos.size());

  // The checks, a few at a time.
  std::mutex m;
  std::size_t proximo = 0;
  auto trabajador = [&] {
    for (;;) {
      std::size_t i;
      {
        std::lock_guard<std::mutex> c(m);
        if (proximo >= elegidos.size()) return;
        i = proximo++;
      }
      apoyo::CarpetaTemporal tmp;
      Resultado r = comprobar(elegidos[i], historia, tmp.ruta);
      std::lock_guard<std::mutex> c(m);
      informe.resultados.push_back(std::move(r));
    }
  };
  std::vector<Resultado> por_estado(elegidos.size());
  std::vector<std::thread> hilos;
  for (int i = 0; i < std::max(1, en_paralelo); ++i) hilos.emplace_back(trabajador);
  for (auto& h : hilos) h.join();
  for (const auto& r : informe.resultados) {
    for (std::size_t i = 0; i < elegidos.size(); ++i)
      if (r.nombre.find(elegidos[i].nombre) != std::string::npos) por_estado[i] = r;
  }
  for (const auto& [e, i] : repetidos) {
    const Resultado& original = por_estado[i];
    if (!original.con_diario) continue;
    Resultado r;
    r.nombre = "[" + std::string(nombre(e.ventana)) + " " + std::to_string(e.numero_de_ventana) + "] " + e.nombre +
               " (= " + elegidos[i].nombre.substr(0, 4) + ")";
    r.con_diario = true;
    r.recuperado_ms = original.recuperado_ms;
    medir_perdida(e, historia, r);
    informe.resultados.push_back(std::move(r));
  }
  std::sort(informe.resultados.begin(), informe.resultados.end(),
            [](const Resultado& a, const Resultado& b) { return a.nombre < b.nombre; });
  return informe;
}

}  // namespace apagon
