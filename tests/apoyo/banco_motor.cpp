/*
 * Runs the real engine loop in the calling thread against a clock that moves only by hand. The
 * constructor ties the parts together: the loop waits in `RelojManual::esperar`, which runs the
 * scheduled actions and moves time, and each advance feeds both sources for the same span. A test
 * sets its program and sources before `correr`, then reads the counters, the log and the journal.
 */
#include "apoyo/banco_motor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "apoyo/cliente.h"
#include "control/canal.h"
#include "escritor/escritor.h"
#include "motor/bucle.h"
#include "opus/codificador.h"

namespace apoyo {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

comun::Resultado<void> FuenteManual::arrancar() {
  // A second start neither reopens the input nor counts.
  if (corriendo) return {};
  entrada_->abrir(frecuencia);
  corriendo = true;
  ++arranques;
  return {};
}

void FuenteManual::parar() {
  // Only a running source adds to `paradas`, but the input is marked `kParada` on every call.
  if (corriendo) ++paradas;
  corriendo = false;
  entrada_->estado.store(mezclador::kParada, std::memory_order_relaxed);
}

void FuenteManual::empujar(std::size_t muestras, float v) {
  const std::vector<float> bloque(muestras, v);
  if (ahora) entrada_->empujar(bloque, ahora());
  else entrada_->empujar(bloque);
}

void FuenteManual::transcurrir(std::uint64_t ms) {
  // Whole samples only: at 48000 Hz, 10 ms give 480; at 44100 Hz, 1 ms gives 44 and the fraction
  // is not carried over.
  if (corriendo && alimentada) empujar(static_cast<std::size_t>(ms * frecuencia / 1000), valor);
}

std::int64_t RelojManual::ms() const {
  return std::chrono::duration_cast<milliseconds>(mono - inicio).count();
}

void RelojManual::avanzar(std::uint64_t ms) {
  // Both clocks move before the callback, so samples fed by it are stamped with the end of the
  // span.
  mono += milliseconds(ms);
  pared += ms;
  if (al_avanzar) al_avanzar(ms);
}

// Each round looks at due actions, then the inbox, then the limit. A message sent by an action due
// exactly at the limit is therefore returned, not lost to a timeout.
std::optional<control::Mensaje> RelojManual::esperar(control::Receptor& buzon, motor::Instante limite) {
  ++esperas;
  for (;;) {
    // The first entry is read afresh each time, since an action may add another that is already
    // due.
    while (!programa.empty() && programa.begin()->first <= ms()) {
      // Taken out of the map before it runs, so the action is free to change `programa`.
      auto accion = std::move(programa.begin()->second);
      programa.erase(programa.begin());
      accion();  // may add actions or send messages
    }
    if (auto m = buzon.tomar()) {
      ++mensajes;
      return m;
    }
    if (mono >= limite) return std::nullopt;
    // The flag keeps "descartar" from being sent twice and makes `correr` fail the test. The next
    // round takes the message from the inbox.
    if (ms() >= tope_ms && !tope_alcanzado) {
      tope_alcanzado = true;
      remitente.enviar(orden("descartar"));
      continue;
    }
    // Stops at the nearer of limit and next action: with the limit 500 ms away and an action 200
    // ms away, it moves 200, runs it, then moves the other 300.
    motor::Instante hasta = limite;
    if (!programa.empty()) hasta = std::min(hasta, inicio + milliseconds(programa.begin()->first));
    // Whole milliseconds, so that both clocks stay in step.
    const auto paso = std::chrono::ceil<milliseconds>(hasta - mono).count();
    // Rounding up can pass the limit by under a millisecond: 2.4 ms left moves 3. The minimum of 1
    // makes every round progress.
    avanzar(static_cast<std::uint64_t>(std::max<std::int64_t>(paso, 1)));
  }
}

control::Orden orden(std::string nombre, comun::Json args) {
  comun::Json peticion = std::move(args);
  // Copied here because the next line moves `nombre` away; an "orden" key already in `args` is
  // overwritten.
  peticion["orden"] = nombre;
  return control::Orden{0, std::move(nombre), nullptr, std::move(peticion), {}};
}

// Members are built in declaration order: `temporal` has its path before `carpeta` uses it, and
// `carpeta_registro` can fall back on `carpeta`.
BancoMotor::BancoMotor(ConfigBanco config)
    : carpeta(config.carpeta.empty() ? fs::path(temporal.ruta) / "grabacion" : config.carpeta),
      carpeta_registro(config.carpeta_registro.empty() ? carpeta : config.carpeta_registro) {
  reloj.remitente = buzon.remitente;
  opciones.carpeta = carpeta;
  opciones.secreto = kSecreto;
  opciones.reunion = "prueba";
  opciones.huerfana_tras = std::chrono::hours(24);  // no orphan timeout unless a test asks for one

  // An empty reserve file is left in place by the writer: this spares every test a 64 MiB write.
  fs::create_directories(carpeta);
  escribir_archivo((carpeta / escritor::kReserva).string(), "");

  diario::Diario d;
  d.meeting_id = "prueba";
  d.inicio_ms = d.ultima_senal_ms = reloj.pared;
  d.audio_del_equipo = config.sistema_activo;
  auto codificador = opus::Codificador::nuevo();
  if (!codificador) throw std::runtime_error("opus: " + codificador.error());
  // The lookahead is read here, before the encoder is moved into the engine.
  auto escritor = escritor::Escritor::crear(carpeta, std::move(d), codificador->lookahead);
  if (!escritor) throw std::runtime_error("crear: " + escritor.error().mensaje);
  auto canal = control::Canal::abrir(carpeta, kSecreto, buzon.remitente);
  if (!canal) throw std::runtime_error("canal: " + canal.error().mensaje);

  auto fuente_micro = std::make_unique<FuenteManual>();
  auto fuente_sistema = std::make_unique<FuenteManual>();
  // Taken before ownership passes to the engine; valid only while it keeps these sources.
  micro = fuente_micro.get();
  sistema = fuente_sistema.get();
  auto entrada_micro = micro->entrada();
  auto entrada_sistema = sistema->entrada();
  // The engine is given the address of `reloj`, which is declared before `motor` and so outlives
  // it.
  motor.reset(new motor::Motor{.carpeta = carpeta,
                               .escritor = std::move(*escritor),
                               .canal_micro = mezclador::Canal(entrada_micro),
                               .canal_sistema = mezclador::Canal(entrada_sistema),
                               .fuente_micro = std::move(fuente_micro),
                               .fuente_sistema = std::move(fuente_sistema),
                               .codificador = std::move(*codificador),
                               .control = std::move(*canal),
                               .registro = motor::Registro::abrir(carpeta_registro),
                               .reloj = &reloj});
  motor->paquete.reserve(1500);
  motor->disponibilidad = fuentes::Disponibilidad::Disponible;
  micro->ahora = sistema->ahora = [this] { return reloj.mono; };
  reloj.al_avanzar = [this](std::uint64_t ms) {
    micro->transcurrir(ms);
    sistema->transcurrir(ms);
  };

  // As the start-up does: the microphone always, the computer audio when it is switched on.
  (void)micro->arrancar();
  motor->sistema_activo = config.sistema_activo;
  if (motor->sistema_activo) (void)sistema->arrancar();
}

BancoMotor::~BancoMotor() {
  // Connection threads of a test's clients end with their connections.
  if (motor && motor->control.cuantas() > 0) motor->control.cerrar();
}

int BancoMotor::correr() {
  const int estado = motor::bucle(*motor, buzon.receptor, opciones);
  // Recorded without throwing, so a capped run fails the test and still returns its status.
  EXPECT_FALSE(reloj.tope_alcanzado) << "the run did not end by itself: discarded at " << reloj.ms() << " ms";
  return estado;
}

void BancoMotor::enviar(control::Mensaje mensaje) { buzon.remitente.enviar(std::move(mensaje)); }

void BancoMotor::suspende() {
  auto par = control::crear_acuse();
  // Replaces the waiter of any earlier notice, so `acusado` speaks of the latest one alone.
  acuse = std::move(par.espera);
  enviar(control::Energia{control::Suspende{std::move(par.acuse)}});
}

void BancoMotor::despierta() { enviar(control::Energia{control::Despierta{}}); }

void BancoMotor::termina() {
  auto par = control::crear_acuse();
  acuse = std::move(par.espera);
  enviar(control::Energia{control::Termina{std::move(par.acuse)}});
}

// A wait of zero only polls; with no notice sent yet, the answer is false.
bool BancoMotor::acusado() const { return acuse && acuse->esperar(milliseconds(0)); }

std::vector<std::string> BancoMotor::registro() const {
  std::vector<std::string> mensajes;
  const std::string texto = leer_archivo((carpeta_registro / "motor.log").string());
  std::size_t desde = 0;
  while (desde < texto.size()) {
    std::size_t fin = texto.find('\n', desde);
    if (fin == std::string::npos) fin = texto.size();
    const std::string linea = texto.substr(desde, fin - desde);
    const std::size_t espacio = linea.find(' ');
    // Cuts at the first space only: "T uno dos" gives "uno dos". A line with no space is kept
    // whole.
    mensajes.push_back(espacio == std::string::npos ? linea : linea.substr(espacio + 1));
    desde = fin + 1;
  }
  return mensajes;
}

std::size_t BancoMotor::anotado(std::string_view mensaje, bool prefijo) const {
  const auto lineas = registro();
  return static_cast<std::size_t>(std::ranges::count_if(lineas, [&](const std::string& l) {
    return prefijo ? l.starts_with(mensaje) : l == mensaje;
  }));
}

diario::Diario BancoMotor::diario_en_disco() const {
  auto d = diario::Diario::cargar(carpeta);
  if (!d) throw std::runtime_error("cargar: " + d.error().mensaje);
  return *d;
}

}  // namespace apoyo
