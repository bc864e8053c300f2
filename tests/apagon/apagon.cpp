// Passes FUSE calls through to a backing folder while a tree of Nodo objects records what has been
// synced. Operations that change something lock the state, tell the observer, act on the backing
// folder and tell the observer again. An fsync copies a file's contents into its Nodo, and an
// fsyncdir copies a folder's list of names. A cut walks that tree from the root and writes it out,
// and a torn cut mixes in live contents and listings. The mount starts only after the backing
// folder has been read, and its loop ends before FUSE is freed.
#define FUSE_USE_VERSION 31
#include "apagon/apagon.h"

#include <dirent.h>
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

namespace apagon {

namespace fs = std::filesystem;

const char* nombre(Tipo t) {
  switch (t) {
    case Tipo::escritura: return "escritura";
    case Tipo::recorte: return "recorte";
    case Tipo::creacion: return "creacion";
    case Tipo::borrado: return "borrado";
    case Tipo::renombre: return "renombre";
    case Tipo::sincronia: return "fsync";
    case Tipo::sincronia_carpeta: return "fsync-carpeta";
  }
  return "?";
}

namespace {

// The unit for both holes and torn cuts: a changed block is kept or lost whole.
constexpr std::size_t kBloque = 4096;

// One file or folder as the durable state knows it. Live objects are found by the backing
// inode; a name that only the durable state still knows keeps its object alive.
struct Nodo {
  ino_t ino = 0;
  bool carpeta = false;
  std::string datos;                                     // files: contents as of the last sync
  bool ceros = true;                                     // files: `datos` is all zero bytes
  bool cambiado = false;                                 // files: written or cut since the last sync
  timespec modificado{};                                 // files: mtime as of the last sync
  std::map<std::string, std::shared_ptr<Nodo>> nombres;  // folders: names as of the last sync
};

// Reads a whole file. A file that can't be opened gives an empty string, and a read error gives
// what came before it, so callers can't tell either from a short file.
std::string leer(const fs::path& ruta, bool sin_enlaces = true) {
  std::string r;
  // O_NOFOLLOW would refuse a /proc/self/fd entry, which is itself a link, so the fsync path turns
  // it off.
  const int fd = ::open(ruta.c_str(), O_RDONLY | O_CLOEXEC | (sin_enlaces ? O_NOFOLLOW : 0));
  if (fd < 0) return r;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return r;
}

// Zero blocks become holes: a 64 MiB file of zeros costs nothing to write out.
bool todo_ceros(const std::string& datos) {
  // One zero block serves for every comparison; the last piece may be shorter, as with 5000 bytes,
  // compared as 4096 and then 904. Empty contents count as all zeros.
  static const std::string ceros(kBloque, '\0');
  for (std::size_t i = 0; i < datos.size(); i += kBloque)
    if (std::memcmp(datos.data() + i, ceros.data(), std::min(kBloque, datos.size() - i)) != 0) return false;
  return true;
}

void escribir_disperso(const fs::path& ruta, const std::string& datos, bool son_ceros, const timespec& modificado) {
  const int fd = ::open(ruta.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  static const std::string ceros(kBloque, '\0');
  // With `son_ceros` the loop is skipped altogether, so a large file of zeros isn't even scanned
  // again.
  for (std::size_t i = 0; i < datos.size() && !son_ceros; i += kBloque) {
    const std::size_t n = std::min(kBloque, datos.size() - i);
    if (std::memcmp(datos.data() + i, ceros.data(), n) == 0) continue;
    [[maybe_unused]] const ssize_t w = ::pwrite(fd, datos.data() + i, n, static_cast<off_t>(i));
  }
  // Sets the length that skipped blocks leave short: 8192 bytes whose second block is zeros are
  // written only up to 4096, and this adds the trailing hole.
  [[maybe_unused]] const int t = ::ftruncate(fd, static_cast<off_t>(datos.size()));
  // A zero time means no sync has recorded one, and the file keeps the time of writing. The times
  // are set last because the writes and the resize change them.
  if (modificado.tv_sec != 0 || modificado.tv_nsec != 0) {
    const timespec tiempos[2] = {modificado, modificado};
    ::futimens(fd, tiempos);
  }
  ::close(fd);
}

}  // namespace

struct Sistema::Estado {
  fs::path fondo;
  fs::path punto;
  fuse* f = nullptr;
  std::thread hilo;
  // Recursive because the observer is called with the lock held and may call `cortar`, which locks
  // again on the same thread.
  mutable std::recursive_mutex m;
  // Shared with the folders' durable name lists. Removing a file leaves its entry here; it is
  // replaced when a new object takes the same inode number.
  std::unordered_map<ino_t, std::shared_ptr<Nodo>> vivos;
  // Where each cut begins: an object that can't be reached from here by names is not written out.
  std::shared_ptr<Nodo> raiz;
  Observador observador;
  bool lleno = false;
  bool depurar = std::getenv("APAGON_DEPURAR") != nullptr;  // every operation on standard error
  std::uint64_t numero = 0;
  std::map<Tipo, std::uint64_t> por_tipo;

  // Plain concatenation, since `p` starts with "/" and the path operator would take it as absolute
  // and drop `fondo`.
  fs::path real(const char* p) const { return fondo.string() + p; }

  // The object behind a live inode; `nuevo` replaces whatever an earlier, deleted object with
  // the same inode number left.
  std::shared_ptr<Nodo> nodo(const struct stat& st, bool nuevo = false) {
    // An object seen for the first time gets an empty Nodo: no contents and no names are durable
    // until a sync records them.
    auto& n = vivos[st.st_ino];
    if (!n || nuevo) {
      n = std::make_shared<Nodo>();
      n->ino = st.st_ino;
      n->carpeta = S_ISDIR(st.st_mode);
    }
    return n;
  }

  std::shared_ptr<Nodo> nodo_en(const fs::path& ruta, bool nuevo = false) {
    struct stat st;
    if (::lstat(ruta.c_str(), &st) != 0) return nullptr;
    return nodo(st, nuevo);
  }

  // A live folder's names now.
  std::map<std::string, std::shared_ptr<Nodo>> nombres_vivos(const fs::path& ruta) {
    std::map<std::string, std::shared_ptr<Nodo>> r;
    DIR* d = ::opendir(ruta.c_str());
    if (!d) return r;
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      // Only folders and regular files are listed, so links and devices never reach a cut. Some
      // filesystems report no entry type, and those entries are kept.
      if (auto x = nodo_en(ruta / n); x && (x->carpeta || S_ISREG(DTTOIF(e->d_type)) || e->d_type == DT_UNKNOWN))
        r[n] = x;
    }
    ::closedir(d);
    return r;
  }

  // Where every live object is now, by inode.
  void mapa_vivo(const fs::path& ruta, std::unordered_map<ino_t, fs::path>& donde, int profundidad = 0) {
    struct stat st;
    if (profundidad > 64 || ::lstat(ruta.c_str(), &st) != 0) return;
    // The first path found for an inode stays, so a file with two hard links is read through one
    // of them. Links are not followed, and the depth limit bounds the recursion.
    donde.emplace(st.st_ino, ruta);
    if (!S_ISDIR(st.st_mode)) return;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(ruta, ec)) mapa_vivo(e.path(), donde, profundidad + 1);
  }

  // The call before the operation fills in `op` and takes the numbers; the call after reuses the
  // same `op`, so both carry the same number. An operation that then fails has used up its number
  // and gets no second call.
  void avisar(Tipo t, const char* ruta, const char* destino, Momento momento, Operacion& op) {
    if (momento == Momento::antes) {
      op.tipo = t;
      op.ruta = ruta ? ruta : "";
      op.destino = destino ? destino : "";
      op.numero = ++numero;
      op.de_su_tipo = ++por_tipo[t];
    }
    if (depurar && momento == Momento::antes)
      std::fprintf(stderr, "apagon %llu %s %s %s\n", static_cast<unsigned long long>(op.numero), nombre(op.tipo),
                   op.ruta.c_str(), op.destino.c_str());
    if (observador) observador(op, momento);
  }

  // The working state of a single cut. The coins come from one seeded generator and the names are
  // visited in map order, so the same state and seed give the same result.
  struct Cortador {
    Estado& e;
    Perdida perdida;
    std::mt19937_64 azar;
    std::unordered_map<ino_t, fs::path> donde;
    Corte corte;

    bool moneda() { return (azar() & 1) != 0; }

    // The live path of a durable object, if it is still the same live object.
    const fs::path* vivo(const Nodo& n) {
      auto it = e.vivos.find(n.ino);
      // The inode number alone isn't enough: after a removal it may belong to a new file, while a
      // durable name still holds the old object. Comparing pointers keeps the new file's contents
      // out of the old one.
      if (it == e.vivos.end() || it->second.get() != &n) return nullptr;
      auto d = donde.find(n.ino);
      return d == donde.end() ? nullptr : &d->second;
    }

    // The file's contents after the cut; `ceros` says whether they are all zero bytes. No copy
    // of what is unchanged: the reserve file is 64 MiB.
    std::string mezcla;
    const std::string& contenido(const Nodo& n, bool& ceros) {
      ceros = n.ceros;
      // Only a torn cut of a file changed since its last sync needs the live contents; a file that
      // is no longer live has just its durable ones.
      const fs::path* ruta = perdida == Perdida::parcial && n.cambiado ? vivo(n) : nullptr;
      if (!ruta) return n.datos;
      const std::string ahora = leer(*ruta);
      if (ahora == n.datos) return n.datos;
      ceros = false;
      std::string& r = mezcla;
      r = n.datos;
      // The size has its own coin, tossed before the blocks. Growing from 12388 to 77924 bytes,
      // the new size gives 20 blocks, with zeros where the old contents end; the old size gives 4,
      // the last of 100 bytes.
      r.resize(moneda() ? ahora.size() : n.datos.size(), '\0');
      for (std::size_t i = 0; i < r.size(); i += kBloque) {
        const std::size_t fin = std::min(r.size(), i + kBloque);
        // The start is clamped because `substr` throws past the end, which happens when the file
        // was cut short but the old size was kept. The missing part then reads as zeros.
        std::string nuevo = ahora.substr(std::min(i, ahora.size()), fin - i);
        nuevo.resize(fin - i, '\0');
        // Equal blocks toss no coin and are not counted, so the two counters cover only blocks
        // where the outcome could differ.
        if (r.compare(i, fin - i, nuevo) == 0) continue;
        if (moneda()) {
          r.replace(i, fin - i, nuevo);
          ++corte.bloques_conservados;
        } else {
          ++corte.bloques_perdidos;
        }
      }
      return r;
    }

    void escribir(const Nodo& carpeta, const fs::path& destino, int profundidad) {
      if (profundidad > 64) return;
      std::map<std::string, std::shared_ptr<Nodo>> nombres = carpeta.nombres;
      if (perdida == Perdida::parcial) {
        // Each live folder tosses its own coin, so a file moved between two folders may turn up in
        // both, in one or in neither.
        if (const fs::path* ruta = vivo(carpeta); ruta && moneda()) nombres = e.nombres_vivos(*ruta);
      }
      for (const auto& [nombre, hijo] : nombres) {
        const fs::path d = destino / nombre;
        if (hijo->carpeta) {
          ::mkdir(d.c_str(), 0777);
          escribir(*hijo, d, profundidad + 1);
        } else {
          bool ceros = false;
          // May refer to `mezcla`, which the next call overwrites, so it has to be written out
          // before moving to another file.
          const std::string& datos = contenido(*hijo, ceros);
          escribir_disperso(d, datos, ceros, hijo->modificado);
          ++corte.archivos;
        }
      }
    }
  };
};

namespace {

Sistema::Estado& estado() { return *static_cast<Sistema::Estado*>(fuse_get_context()->private_data); }

using Cerrojo = std::lock_guard<std::recursive_mutex>;

// Turns a system call's -1 into the negative error number FUSE expects; it must run before
// anything else can change errno.
int menos_errno(int r) { return r < 0 ? -errno : r; }

void* op_init(fuse_conn_info*, fuse_config* cfg) {
  // Nothing cached in the kernel: every write reaches us in order, every lookup sees the truth.
  cfg->use_ino = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->direct_io = 1;
  cfg->hard_remove = 1;  // no ".fuse_hidden" files in listings
  cfg->nullpath_ok = 0;  // paths for every operation: the observer names what it sees
  // libfuse makes this return value the new private data, so anything else here would break
  // `estado`.
  return fuse_get_context()->private_data;
}

int op_getattr(const char* p, struct stat* st, fuse_file_info* fi) {
  auto& e = estado();
  // With an open descriptor the answer doesn't depend on the name, which may be gone already.
  if (fi) return menos_errno(::fstat(static_cast<int>(fi->fh), st));
  return menos_errno(::lstat(e.real(p).c_str(), st));
}

int op_access(const char* p, int modo) { return menos_errno(::access(estado().real(p).c_str(), modo)); }

int op_readdir(const char* p, void* buf, fuse_fill_dir_t llenar, off_t, fuse_file_info*, fuse_readdir_flags) {
  DIR* d = ::opendir(estado().real(p).c_str());
  if (!d) return -errno;
  while (dirent* x = ::readdir(d)) {
    struct stat st {};
    st.st_ino = x->d_ino;
    st.st_mode = DTTOIF(x->d_type);
    // Offset 0 tells libfuse that the listing comes whole in one call, which is why the requested
    // offset is ignored.
    if (llenar(buf, x->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
  }
  ::closedir(d);
  return 0;
}

int op_mkdir(const char* p, mode_t modo) {
  auto& e = estado();
  Cerrojo c(e.m);
  Operacion op;
  e.avisar(Tipo::creacion, p, nullptr, Momento::antes, op);
  if (::mkdir(e.real(p).c_str(), modo) != 0) return -errno;
  // A fresh Nodo, because the backing filesystem may reuse the inode number of a removed folder,
  // whose durable names would otherwise show up in this one.
  e.nodo_en(e.real(p), true);
  e.avisar(Tipo::creacion, p, nullptr, Momento::despues, op);
  return 0;
}

int op_borrar(const char* p, bool carpeta) {
  auto& e = estado();
  Cerrojo c(e.m);
  Operacion op;
  e.avisar(Tipo::borrado, p, nullptr, Momento::antes, op);
  // Only the backing folder changes. The parent's durable list still holds the object, so a cut
  // brings it back until that parent is synced.
  const int r = carpeta ? ::rmdir(e.real(p).c_str()) : ::unlink(e.real(p).c_str());
  if (r != 0) return -errno;
  e.avisar(Tipo::borrado, p, nullptr, Momento::despues, op);
  return 0;
}
int op_unlink(const char* p) { return op_borrar(p, false); }
int op_rmdir(const char* p) { return op_borrar(p, true); }

int op_rename(const char* de, const char* a, unsigned int flags) {
  auto& e = estado();
  Cerrojo c(e.m);
  Operacion op;
  e.avisar(Tipo::renombre, de, a, Momento::antes, op);
  // The raw call carries the rename flags through. No Nodo has to move: objects are found by
  // inode, which a rename keeps, and both folders' durable lists stay as they were.
  if (::syscall(SYS_renameat2, AT_FDCWD, e.real(de).c_str(), AT_FDCWD, e.real(a).c_str(), flags) != 0) return -errno;
  e.avisar(Tipo::renombre, de, a, Momento::despues, op);
  return 0;
}

int op_chmod(const char* p, mode_t modo, fuse_file_info* fi) {
  if (fi) return menos_errno(::fchmod(static_cast<int>(fi->fh), modo));
  return menos_errno(::chmod(estado().real(p).c_str(), modo));
}

int op_utimens(const char* p, const timespec tv[2], fuse_file_info* fi) {
  if (fi) return menos_errno(::futimens(static_cast<int>(fi->fh), tv));
  return menos_errno(::utimensat(AT_FDCWD, estado().real(p).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

int op_truncate(const char* p, off_t largo, fuse_file_info* fi) {
  auto& e = estado();
  Cerrojo c(e.m);
  struct stat st;
  // The size before the cut decides two things: whether a full disk refuses it, and whether
  // anything changed. Cutting to the current size leaves `cambiado` alone.
  const int r0 = fi ? ::fstat(static_cast<int>(fi->fh), &st) : ::lstat(e.real(p).c_str(), &st);
  if (r0 != 0) return -errno;
  if (e.lleno && largo > st.st_size) return -ENOSPC;
  Operacion op;
  e.avisar(Tipo::recorte, p, nullptr, Momento::antes, op);
  const int r = fi ? ::ftruncate(static_cast<int>(fi->fh), largo) : ::truncate(e.real(p).c_str(), largo);
  if (r != 0) return -errno;
  if (largo != st.st_size) e.nodo(st)->cambiado = true;
  e.avisar(Tipo::recorte, p, nullptr, Momento::despues, op);
  return 0;
}

int op_create(const char* p, mode_t modo, fuse_file_info* fi) {
  auto& e = estado();
  Cerrojo c(e.m);
  struct stat st;
  // Opening a file that already exists is no creation: it takes no number, isn't announced and
  // keeps its Nodo with the synced contents.
  const bool existia = ::lstat(e.real(p).c_str(), &st) == 0;
  Operacion op;
  if (!existia) e.avisar(Tipo::creacion, p, nullptr, Momento::antes, op);
  const int fd = ::open(e.real(p).c_str(), fi->flags | O_CREAT | O_CLOEXEC, modo);
  if (fd < 0) return -errno;
  fi->fh = static_cast<std::uint64_t>(fd);
  if (!existia) {
    if (::fstat(fd, &st) == 0) e.nodo(st, true);
    e.avisar(Tipo::creacion, p, nullptr, Momento::despues, op);
  }
  return 0;
}

int op_open(const char* p, fuse_file_info* fi) {
  const int fd = ::open(estado().real(p).c_str(), fi->flags | O_CLOEXEC);
  if (fd < 0) return -errno;
  fi->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int op_read(const char*, char* buf, size_t n, off_t pos, fuse_file_info* fi) {
  return menos_errno(static_cast<int>(::pread(static_cast<int>(fi->fh), buf, n, pos)));
}

int op_write(const char* p, const char* buf, size_t n, off_t pos, fuse_file_info* fi) {
  auto& e = estado();
  Cerrojo c(e.m);
  // A refused write returns before `avisar`, so it takes no number and the observer doesn't see
  // it.
  if (e.lleno) return -ENOSPC;
  Operacion op;
  e.avisar(Tipo::escritura, p, nullptr, Momento::antes, op);
  // An O_APPEND descriptor appends whatever the offset says, as the caller's own write would.
  const ssize_t w = ::pwrite(static_cast<int>(fi->fh), buf, n, pos);
  if (w < 0) return -errno;
  if (struct stat st; ::fstat(static_cast<int>(fi->fh), &st) == 0) e.nodo(st)->cambiado = true;
  e.avisar(Tipo::escritura, p, nullptr, Momento::despues, op);
  return static_cast<int>(w);
}

int op_statfs(const char*, struct statvfs* st) {
  auto& e = estado();
  if (::statvfs(e.fondo.c_str(), st) != 0) return -errno;
  Cerrojo c(e.m);
  if (e.lleno) st->f_bavail = st->f_bfree = 0;
  return 0;
}

int op_release(const char*, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int op_fsync(const char* p, int, fuse_file_info* fi) {
  auto& e = estado();
  Cerrojo c(e.m);
  Operacion op;
  e.avisar(Tipo::sincronia, p, nullptr, Momento::antes, op);
  const int fd = static_cast<int>(fi->fh);
  struct stat st;
  if (::fstat(fd, &st) != 0) return -errno;
  auto n = e.nodo(st);
  // The writer's descriptor may be write-only: read the same file through a fresh one (also
  // when its name is gone).
  n->datos = leer("/proc/self/fd/" + std::to_string(fd), false);
  n->ceros = todo_ceros(n->datos);
  n->cambiado = false;
  n->modificado = st.st_mtim;
  e.avisar(Tipo::sincronia, p, nullptr, Momento::despues, op);
  return 0;
}

int op_fsyncdir(const char* p, int, fuse_file_info*) {
  auto& e = estado();
  if (!p) return 0;  // a folder already removed: nothing of it can be made durable
  Cerrojo c(e.m);
  Operacion op;
  e.avisar(Tipo::sincronia_carpeta, p, nullptr, Momento::antes, op);
  auto n = e.nodo_en(e.real(p));
  if (!n) return -errno;
  // The list replaces the old one whole and shares the children's objects. A child never synced is
  // therefore named but empty, and a later sync of that child shows through without syncing the
  // folder again.
  n->nombres = e.nombres_vivos(e.real(p));
  e.avisar(Tipo::sincronia_carpeta, p, nullptr, Momento::despues, op);
  return 0;
}

// Operations left unset stay null, and libfuse answers them with ENOSYS.
const fuse_operations kOperaciones = [] {
  fuse_operations o{};
  o.getattr = op_getattr;
  o.mkdir = op_mkdir;
  o.unlink = op_unlink;
  o.rmdir = op_rmdir;
  o.rename = op_rename;
  o.chmod = op_chmod;
  o.truncate = op_truncate;
  o.open = op_open;
  o.read = op_read;
  o.write = op_write;
  o.statfs = op_statfs;
  o.release = op_release;
  o.fsync = op_fsync;
  o.readdir = op_readdir;
  o.fsyncdir = op_fsyncdir;
  o.init = op_init;
  o.access = op_access;
  o.create = op_create;
  o.utimens = op_utimens;
  return o;
}();

}  // namespace

Sistema::Sistema(std::unique_ptr<Estado> e) : e_(std::move(e)) {}

std::unique_ptr<Sistema> Sistema::montar(const fs::path& fondo, const fs::path& punto, std::string& error) {
  auto e = std::make_unique<Estado>();
  e->fondo = fs::absolute(fondo);
  e->punto = fs::absolute(punto);
  struct stat st;
  if (::lstat(e->fondo.c_str(), &st) != 0) {
    error = "sin carpeta de fondo: " + std::string(std::strerror(errno));
    return nullptr;
  }
  // The mount point's own folder is taken as durable, with whatever it already holds.
  e->raiz = e->nodo(st, true);
  e->raiz->nombres = e->nombres_vivos(e->fondo);
  for (auto& [n, hijo] : e->raiz->nombres) {
    if (!hijo->carpeta) {
      hijo->datos = leer(e->fondo / n);
      hijo->ceros = todo_ceros(hijo->datos);
    }
  }

  char a0[] = "apagon";
  char* argv[] = {a0, nullptr};
  fuse_args args = FUSE_ARGS_INIT(1, argv);
  // FUSE keeps this raw pointer. Moving the unique_ptr into the Sistema later doesn't move the
  // object, so it stays valid.
  e->f = fuse_new(&args, &kOperaciones, sizeof kOperaciones, e.get());
  fuse_opt_free_args(&args);
  if (!e->f) {
    error = "fuse_new";
    return nullptr;
  }
  if (fuse_mount(e->f, e->punto.c_str()) != 0) {
    error = "no se pudo montar FUSE en " + e->punto.string() + " (¿/dev/fuse? ¿permisos?)";
    fuse_destroy(e->f);
    return nullptr;
  }
  fuse* f = e->f;
  // `fuse_loop` serves one request at a time, so operations and observer calls never overlap.
  e->hilo = std::thread([f] { fuse_loop(f); });
  return std::unique_ptr<Sistema>(new Sistema(std::move(e)));
}

Sistema::~Sistema() {
  fuse_exit(e_->f);
  fuse_unmount(e_->f);  // the loop's read of /dev/fuse ends with the connection
  // The loop still uses the FUSE handle, so it must have ended before the handle is destroyed.
  if (e_->hilo.joinable()) e_->hilo.join();
  fuse_destroy(e_->f);
}

Corte Sistema::cortar(const fs::path& destino, Perdida perdida, std::uint64_t semilla) {
  Cerrojo c(e_->m);
  Estado::Cortador k{*e_, perdida, std::mt19937_64(semilla), {}, {}, {}};
  // Only a torn cut looks at live files. The walk uses the backing folder: going through the mount
  // from the filesystem's own thread would wait on itself.
  if (perdida == Perdida::parcial) e_->mapa_vivo(e_->fondo, k.donde);
  std::error_code ec;
  fs::create_directories(destino, ec);
  k.escribir(*e_->raiz, destino, 0);
  return k.corte;
}

void Sistema::observar(Observador observador) {
  // Waits for an operation in progress, so once this returns the previous observer is no longer
  // running.
  Cerrojo c(e_->m);
  e_->observador = std::move(observador);
}

void Sistema::llenar(bool lleno) {
  Cerrojo c(e_->m);
  e_->lleno = lleno;
}

std::uint64_t Sistema::operaciones() const {
  Cerrojo c(e_->m);
  return e_->numero;
}

}  // namespace apagon
