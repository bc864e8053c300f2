// Control channel: the round trip of a request through a connection to an engine loop and back
// while 50 other clients receive an event every 10 ms, and the cost of one broadcast (`emitir`)
// to 1, 10 or 50 clients.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "comun/hilo_unido.h"
#include "control/canal.h"
#include "control/red.h"

namespace {

using namespace std::chrono_literals;
using Reloj = std::chrono::steady_clock;
const std::string kSecreto = "secreto-de-la-medida-0123456789";

struct Carpeta {
  std::filesystem::path ruta = std::filesystem::temp_directory_path() / ("bench-canal-" + std::to_string(::getpid()));
  Carpeta() { std::filesystem::create_directories(ruta); }
  ~Carpeta() { std::filesystem::remove_all(ruta); }
};

comun::Fd conectar(std::uint16_t puerto) {
  auto s = control::red::conectar_bucle_local(puerto);
  if (!s) std::abort();
  (void)control::red::enviar_todo(s->get(), "{\"hola\":\"" + kSecreto + "\"}\n");
  return std::move(*s);
}

// Clients that read and count every line they are sent, on one thread.
struct Oyentes {
  std::vector<comun::Fd> sockets;
  std::atomic<std::uint64_t> lineas{0};
  comun::HiloUnido hilo;

  Oyentes(std::uint16_t puerto, int cuantos) {
    for (int i = 0; i < cuantos; ++i) sockets.push_back(conectar(puerto));
    hilo = comun::HiloUnido([this](comun::Parada parar) {
      std::vector<pollfd> p;
      for (auto& s : sockets) p.push_back({s.get(), POLLIN, 0});
      char buf[65536];
      while (!parar.pedida()) {
        if (::poll(p.data(), p.size(), 20) <= 0) continue;
        for (auto& x : p) {
          if (!(x.revents & POLLIN)) continue;
          const ssize_t n = ::recv(x.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) lineas += static_cast<std::uint64_t>(std::count(buf, buf + n, '\n'));
        }
      }
    });
  }
};

struct Montaje {
  Carpeta carpeta;
  control::Buzon buzon = control::crear_buzon();
  control::Canal canal;
  explicit Montaje() { canal = *control::Canal::abrir(carpeta.ruta, kSecreto, buzon.remitente); }
  void esperar_conexiones(std::size_t n) {
    while (canal.cuantas() < n) std::this_thread::sleep_for(1ms);
    while (buzon.receptor.tomar()) {
    }
  }
};

void BM_IdaYVuelta(benchmark::State& state) {
  Montaje m;
  Oyentes otros(m.canal.puerto, 50);
  m.esperar_conexiones(50);
  // The engine loop: waits on the inbox until the next 10 ms event, answers every command.
  comun::HiloUnido motor([&](comun::Parada parar) {
    auto proximo = Reloj::now();
    int n = 0;
    while (!parar.pedida()) {
      if (auto msg = m.buzon.receptor.esperar_hasta(proximo)) {
        if (auto* o = std::get_if<control::Orden>(&*msg))
          m.canal.enviar(o->conexion, comun::compacto({{"datos", nullptr}, {"id", o->id}, {"ok", true}}) + "\n");
        continue;
      }
      m.canal.emitir("medida", {{"cero", false}, {"dbfs", -23.5}, {"microDbfs", -30.1}, {"n", n++}});
      proximo += 10ms;
    }
  });
  comun::Fd yo = conectar(m.canal.puerto);
  while (m.canal.cuantas() < 51) std::this_thread::sleep_for(1ms);

  std::vector<double> us;
  std::string recibido;
  char buf[65536];
  std::uint64_t id = 0;
  for (auto _ : state) {
    const std::string pide = "{\"orden\":\"estado\",\"id\":" + std::to_string(++id) + "}\n";
    const std::string espera = "\"id\":" + std::to_string(id) + ",";
    const auto t0 = Reloj::now();
    (void)control::red::enviar_todo(yo.get(), pide);
    for (bool listo = false; !listo;) {
      const ssize_t n = ::recv(yo.get(), buf, sizeof buf, 0);
      if (n <= 0) std::abort();
      recibido.append(buf, static_cast<std::size_t>(n));
      for (std::size_t fin; !listo && (fin = recibido.find('\n')) != std::string::npos;) {
        listo = recibido.compare(0, fin, "{\"datos\":null," + espera + "\"ok\":true}") == 0;
        recibido.erase(0, fin + 1);
      }
    }
    us.push_back(std::chrono::duration<double, std::micro>(Reloj::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["max_us"] = us.back();
}
BENCHMARK(BM_IdaYVuelta)->Iterations(5000)->Unit(benchmark::kMicrosecond);

// One broadcast of a level report to `range(0)` clients that keep reading. Events go out in
// bursts of 256, then the clock stops until every client has read them (no queue ever fills).
void BM_Emitir(benchmark::State& state) {
  Montaje m;
  const int clientes = static_cast<int>(state.range(0));
  Oyentes oyentes(m.canal.puerto, clientes);
  m.esperar_conexiones(static_cast<std::size_t>(clientes));
  std::uint64_t esperadas = 0;
  int n = 0;
  const comun::Json medida = {{"cero", false}, {"dbfs", -23.5}, {"microDbfs", -30.1}, {"sistemaDbfs", -40.2}};
  for (auto _ : state) {
    m.canal.emitir("medida", medida);
    if (++n % 256 == 0) {
      state.PauseTiming();
      esperadas += 256ull * static_cast<std::uint64_t>(clientes);
      while (oyentes.lineas < esperadas) std::this_thread::sleep_for(50us);
      state.ResumeTiming();
    }
  }
  if (m.canal.cuantas() != static_cast<std::size_t>(clientes)) state.SkipWithError("a client was dropped");
}
BENCHMARK(BM_Emitir)->Arg(0)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
