#include "control/aforo.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

namespace control {

bool Plaza::silenciosa() const {
  if (oida_.load()) return false;
  int esperando = 0;
  return ::ioctl(socket_, FIONREAD, &esperando) != 0 || esperando == 0;
}

std::shared_ptr<Plaza> Plaza::tomar(std::shared_ptr<Aforo> aforo, int socket) {
  auto plaza = std::make_shared<Plaza>(aforo, socket);  // counted nowhere until taken below
  std::lock_guard lock(aforo->mutex);  // released before `plaza` goes, should it be refused
  auto& l = aforo->en_saludo;
  const bool llenas = aforo->abiertas.load() >= kMaximoConexiones;
  if (!l.empty() && (static_cast<int>(l.size()) >= kMaximoEnSaludo || llenas)) {
    auto victima = std::ranges::find_if(l, [](const Plaza* p) { return p->silenciosa(); });
    if (victima == l.end()) victima = l.begin();
    // Its thread reads the end of the stream at once and lets the place go. The socket is still
    // open: its thread closes it only after `saludada`, which waits for this lock.
    ::shutdown((*victima)->socket_, SHUT_RDWR);
    (*victima)->en_saludo_ = false;
    // No longer counted: a flood evicted faster than the evicted threads end must not fill the
    // open places either.
    (*victima)->contada_ = false;
    --aforo->abiertas;
    l.erase(victima);
  }
  if (aforo->abiertas.load() >= kMaximoConexiones) return nullptr;  // all admitted ones
  plaza->en_saludo_ = plaza->contada_ = true;
  l.push_back(plaza.get());
  ++aforo->abiertas;
  return plaza;
}

void Plaza::saludada() {
  std::lock_guard lock(aforo_->mutex);
  if (!en_saludo_) return;
  en_saludo_ = false;
  std::erase(aforo_->en_saludo, this);
}

Plaza::~Plaza() {
  std::lock_guard lock(aforo_->mutex);
  if (en_saludo_) std::erase(aforo_->en_saludo, this);
  if (contada_) --aforo_->abiertas;
}

}  // namespace control
