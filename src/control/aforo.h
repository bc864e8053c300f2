// How many connections the channel serves at once. Any local process can connect; one that opens
// connections by the hundred and never says hello must not take the descriptors (or threads) that
// the recording needs for its next chunk file, nor keep the shell out. A connection still in its
// hello holds one descriptor and one thread for up to `kEsperaSaludo`; an admitted one three
// descriptors and two threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace control {

// A shell says hello at once; more than this many silent connections is someone else.
inline constexpr int kMaximoEnSaludo = 64;
// Far above any real use (a shell, a tool or two, a benchmark of 50 clients).
inline constexpr int kMaximoConexiones = 256;
// The whole first line must arrive within this: a shell sends it as soon as it has connected.
inline constexpr std::chrono::seconds kEsperaSaludo{2};

class Plaza;

struct Aforo {
  std::atomic<int> abiertas{0};

  // The places still in their hello, oldest first (under `mutex`).
  std::mutex mutex;
  std::vector<Plaza*> en_saludo;
};

// One accepted connection's place in the `Aforo`: it counts as in its hello until `saludada`,
// and as open until the last thread holding the place (reader or writer) lets it go.
class Plaza {
 public:
  // A place for the accepted `socket`, or none when every open place is an admitted connection's.
  // When the hello places (or the open ones) are all taken, the oldest connection still silent in
  // its hello (nothing sent, nothing waiting to be read), else the oldest in its hello, is shut
  // down to make room: a new connection always gets its chance, so a flood of silent ones cannot
  // keep the shell out. Only the accept thread takes places.
  static std::shared_ptr<Plaza> tomar(std::shared_ptr<Aforo> aforo, int socket);

  Plaza(std::shared_ptr<Aforo> aforo, int socket) : aforo_(std::move(aforo)), socket_(socket) {}
  Plaza(const Plaza&) = delete;
  Plaza& operator=(const Plaza&) = delete;
  ~Plaza();

  // Bytes of the hello have come: the connection is no longer silent.
  void oida() { oida_.store(true); }
  // The hello is over (admitted or not). Must come before the socket is closed: until then the
  // accept thread may shut it down.
  void saludada();

 private:
  bool silenciosa() const;

  std::shared_ptr<Aforo> aforo_;
  const int socket_;
  bool en_saludo_ = false;  // in the aforo's hello list (under its mutex)
  bool contada_ = false;    // among the open ones (under the aforo's mutex)
  std::atomic<bool> oida_{false};
};

}  // namespace control
