#include "control/aforo.h"

namespace control {

std::shared_ptr<Plaza> Plaza::tomar(std::shared_ptr<Aforo> aforo) {
  if (aforo->en_saludo.load() >= kMaximoEnSaludo || aforo->abiertas.load() >= kMaximoConexiones) return nullptr;
  ++aforo->en_saludo;
  ++aforo->abiertas;
  return std::make_shared<Plaza>(std::move(aforo));
}

void Plaza::saludada() {
  if (!en_saludo_) return;
  en_saludo_ = false;
  --aforo_->en_saludo;
}

Plaza::~Plaza() {
  saludada();
  --aforo_->abiertas;
}

}  // namespace control
