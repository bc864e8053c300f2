/*
 * Runs the recorder as a child process and reads back what it leaves in its folder. The
 * constructor launches it, conectar reaches it through that folder and esperar collects its end.
 * The journal, the log and the chunks are read from disk at each call, so they show the state of
 * that moment.
 */
#include "apoyo/grabacion.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "apoyo/esquema.h"

namespace apoyo {

namespace fs = std::filesystem;

// Members are built in declaration order, so raiz exists before carpeta is derived from it. They
// are destroyed in reverse, so hijo is killed before its folder is removed.
Grabacion::Grabacion(std::vector<std::string> extra, std::optional<std::string> en, Entorno entorno,
                     std::vector<std::string> delante)
    : carpeta(en.value_or(raiz.ruta + "/grabacion")) {
  std::vector<std::string> argv = std::move(delante);
  argv.insert(argv.end(), {kPrograma, "grabar", "--carpeta", carpeta, "--fuente", "simulada"});
  if (std::find(extra.begin(), extra.end(), "--reanudar") == extra.end()) {
    argv.push_back("--reunion");
    argv.push_back("prueba");
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  // Only an absent key gets the default. A key present without a value passes this test, and the
  // variable is then removed from the child's environment, which starts a recorder with no secret.
  if (!entorno.cambios.contains("KESPKESP_SECRETO")) entorno.cambios["KESPKESP_SECRETO"] = kSecreto;
  hijo = lanzar(argv, entorno);
}

Cliente Grabacion::conectar() {
  auto c = Cliente::conectar(carpeta);
  if (!c) ADD_FAILURE() << "no se pudo conectar con la grabación";
  return c ? std::move(*c) : Cliente{};
}

std::optional<Fin> Grabacion::esperar(Milis limite) {
  const auto hasta = std::chrono::steady_clock::now() + limite;
  while (hijo.pid > 0) {
    int estado = 0;
    const pid_t r = waitpid(hijo.pid, &estado, WNOHANG);
    if (r == hijo.pid) {
      // Once reaped, the number may go to another process, and ~Hijo must not kill that one. A
      // second call returns none at once.
      hijo.pid = -1;
      Fin f;
      if (WIFEXITED(estado)) f.estado = WEXITSTATUS(estado);
      if (WIFSIGNALED(estado)) f.senal = WTERMSIG(estado);
      return f;
    }
    if (std::chrono::steady_clock::now() > hasta) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

std::string Grabacion::registro() const { return leer_archivo(carpeta + "/motor.log"); }

comun::Json Grabacion::diario() const {
  comun::Json d = comun::Json::parse(leer_archivo(carpeta + "/captura.json"), nullptr, false);
  // A missing or broken journal is returned as a discarded value without a schema check.
  if (!d.is_discarded()) KESP_EXPECT_ESQUEMA(d, "Diario");
  return d;
}

std::vector<std::string> Grabacion::trozos(int parte, bool sellados) const {
  std::vector<std::pair<int, std::string>> r;
  const fs::path dir = fs::path(carpeta) / ("p" + std::to_string(parte));
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string nombre = e.path().filename().string();
    const bool parcial = nombre.ends_with(".webm.part");
    // Skips the kind not asked for: with sellados true, "3-500.webm" stays and "4-900.webm.part"
    // is left out.
    if (parcial == sellados) continue;
    // stoi stops at the dash, so chunks sort by number: 9 before 10, which sorting by name would
    // reverse. A name that does not begin with a number throws.
    r.emplace_back(std::stoi(nombre), e.path().string());
  }
  std::sort(r.begin(), r.end());
  std::vector<std::string> rutas;
  for (auto& [i, ruta] : r) rutas.push_back(ruta);
  return rutas;
}

comun::Json leer_codigo(const std::vector<float>& muestras, const std::string& temporal) {
  const std::string ruta = temporal + "/codigo.f32";
  {
    // The inner block closes the file, so all samples are written out before the child process
    // reads them.
    std::ofstream f(ruta, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(muestras.data()), static_cast<std::streamsize>(muestras.size() * 4));
  }
  const auto s = kesp({"codigo", "--carpeta", ruta});
  if (s.estado != 0) ADD_FAILURE() << "codigo: " << s.error;
  return comun::Json::parse(s.salida, nullptr, false);
}

}  // namespace apoyo
