// How many connections the channel serves at once. Any local process can connect; one that opens
// connections by the hundred and never says hello must not take the descriptors (or threads) that
// the recording needs for its next chunk file. A connection still in its hello holds one
// descriptor and one thread for up to 5 s; an admitted one three descriptors and two threads.
#pragma once

#include <atomic>
#include <memory>

namespace control {

// A shell says hello at once; more than this many silent connections is someone else.
inline constexpr int kMaximoEnSaludo = 64;
// Far above any real use (a shell, a tool or two, a benchmark of 50 clients).
inline constexpr int kMaximoConexiones = 256;

struct Aforo {
  std::atomic<int> en_saludo{0};
  std::atomic<int> abiertas{0};
};

// One accepted connection's place in the `Aforo`: it counts as in its hello until `saludada`,
// and as open until the last thread holding the place (reader or writer) lets it go.
class Plaza {
 public:
  // A place, or none when either count is full. Only the accept thread takes places, so a
  // count cannot pass its maximum between the check and the increment.
  static std::shared_ptr<Plaza> tomar(std::shared_ptr<Aforo> aforo);

  explicit Plaza(std::shared_ptr<Aforo> aforo) : aforo_(std::move(aforo)) {}
  Plaza(const Plaza&) = delete;
  Plaza& operator=(const Plaza&) = delete;
  ~Plaza();

  // The hello is over (admitted or not): the place no longer counts as one in its hello.
  void saludada();

 private:
  std::shared_ptr<Aforo> aforo_;
  bool en_saludo_ = true;
};

}  // namespace control
