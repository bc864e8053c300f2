// The platform-neutral half of a device capture: its choices, its events and its thread's life.
#include "fuentes/captura.h"

#include <cerrno>
#include <system_error>

namespace fuentes {

std::unique_ptr<Captura> Captura::nueva(bool equipo, std::optional<std::string> elegido,
                                        std::optional<std::int32_t> excluir) {
  return std::make_unique<Captura>(equipo, std::move(elegido), excluir);
}

Captura::Captura(bool equipo, std::optional<std::string> elegido, std::optional<std::int32_t> excluir)
    : equipo_(equipo), excluido_(excluir) {
  if (elegido != "predeterminada") elegido_ = std::move(elegido);
}

Captura::~Captura() { parar(); }

comun::Resultado<void> Captura::arrancar() {
  if (hilo_.joinable()) return {};
  parar_.store(false);
  try {
    hilo_ = std::thread([this] { hilo(); });
  } catch (const std::system_error& e) {
    return comun::fallo(comun::Error::del_sistema(e.code().value()));
  }
  return {};
}

void Captura::parar() {
  parar_.store(true);
  if (hilo_.joinable()) hilo_.join();
  entrada_->estado.store(mezclador::kParada);
}

void Captura::elegir(std::optional<std::string> id) {
  if (id == "predeterminada") id.reset();
  {
    std::lock_guard c(cerrojo_);
    elegido_ = std::move(id);
  }
  cambios_.fetch_add(1);
}

void Captura::excluir(std::int32_t pid) {
  {
    std::lock_guard c(cerrojo_);
    if (excluido_ == pid) return;
    excluido_ = pid;
  }
  if (equipo_) cambios_.fetch_add(1);  // only the computer-audio capture is rebuilt for it
}

std::optional<bool> Captura::altavoces() const {
  if (!equipo_) return std::nullopt;
  std::lock_guard c(cerrojo_);
  return altavoces_;
}

std::vector<Suceso> Captura::sucesos() {
  std::vector<Suceso> lista;
  std::lock_guard c(cerrojo_);
  lista.swap(sucesos_);
  return lista;
}

void Captura::avisar(Suceso s) {
  std::lock_guard c(cerrojo_);
  sucesos_.push_back(std::move(s));
}

}  // namespace fuentes
