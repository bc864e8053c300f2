// kesp-dibujo run on real recording folders: the picture's parts, chunks and gaps read back by an
// outside XML parser (python3) and matched against the journal, rendered by rsvg-convert; a
// folder left by SIGKILL; folders that hold no recording.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "apoyo/grabacion.h"
#include "apoyo/linea.h"
#include "apoyo/omitir.h"
#include "diario/diario.h"

namespace {

using namespace apoyo;
namespace fs = std::filesystem;

const std::string kDibujo = std::string(KESP_BIN_DIR) + "/kesp-dibujo";

// What an outside XML parser finds in the picture, as JSON.
constexpr const char* kLeerSvg = R"PY(
import json, sys, xml.etree.ElementTree as ET
raiz = ET.parse(sys.argv[1]).getroot()
S = '{http://www.w3.org/2000/svg}'
def clases(e): return (e.get('class') or '').split()
r = {'meetingId': raiz.get('data-meeting-id'), 'estado': raiz.get('data-estado'),
     'capturadoMs': int(raiz.get('data-capturado-ms')), 'selladoMs': int(raiz.get('data-sellado-ms')),
     'partes': [], 'trozos': [], 'huecos': [], 'vacios': 0,
     'textos': ' '.join(''.join(t.itertext()) for t in raiz.iter(S + 'text'))}
for e in raiz.iter():
    c = clases(e)
    if e.tag == S + 'g' and 'parte' in c: r['partes'].append(int(e.get('data-parte')))
    if e.tag == S + 'rect' and 'trozo' in c:
        r['trozos'].append({'parte': int(e.get('data-parte')), 'indice': int(e.get('data-indice')),
                            'ms': int(e.get('data-ms')), 'bytes': int(e.get('data-bytes')),
                            'estado': e.get('data-estado'), 'archivo': e.get('data-archivo')})
    if e.tag == S + 'g' and 'hueco' in c:
        r['huecos'].append({'id': e.get('data-id'), 'motivo': e.get('data-motivo'),
                            'posicionMs': int(e.get('data-posicion-ms')), 'duracionMs': int(e.get('data-duracion-ms'))})
    if e.tag == S + 'g' and 'vacio' in c: r['vacios'] += 1
print(json.dumps(r))
)PY";

// When the program exits with an error, `leido` stays null. When python3 prints something that
// isn't JSON, it holds a discarded value. Neither is an object, so a test checks `is_object()`
// before trusting the fields.
struct Dibujo {
  Salida salida;
  comun::Json leido;  // what python3 read in the SVG
};

// Runs the two processes in sequence: kesp-dibujo writes the SVG and python3 reads it back. The
// picture goes to `temporal`, not into the recording, so that a before-and-after listing of
// `carpeta` shows what the program itself did there. The SVG stays in `temporal` for the caller to
// use.
Dibujo dibujar(const std::string& carpeta, const std::string& temporal) {
  Dibujo d;
  const std::string svg = temporal + "/grabacion.svg";
  d.salida = ejecutar({kDibujo, carpeta, "-o", svg});
  if (d.salida.estado != 0) return d;
  const auto py = ejecutar({"python3", "-c", kLeerSvg, svg});
  EXPECT_EQ(py.estado, 0) << py.error;
  // With no callback and exceptions turned off, bad input yields a discarded value instead of
  // throwing out of the helper.
  d.leido = comun::Json::parse(py.salida, nullptr, false);
  return d;
}

// Names and sizes of everything in a folder tree.
std::map<std::string, std::uintmax_t> inventario(const std::string& carpeta) {
  // Directories are listed with size 0, so an added or removed folder shows up in a comparison
  // just as a file does.
  std::map<std::string, std::uintmax_t> r;
  for (const auto& e : fs::recursive_directory_iterator(carpeta))
    r[e.path().string()] = e.is_regular_file() ? e.file_size() : 0;
  return r;
}

// Drives one recording through a pause, a freeze of the process and a rotation, then stops it and
// draws the finished folder. The expected values come from the journal and the files on disk,
// because real timing makes exact lengths unpredictable.
TEST(Dibujo, UnaGrabacionConPausaRotacionYParonCoincideConSuDiarioYSeRenderiza) {
  Grabacion g({"--audio-del-equipo"});
  Cliente c = g.conectar();
  ASSERT_TRUE(c.esperar_evento("estado"));
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(c.pedir("pausar"));
  std::this_thread::sleep_for(4s);
  ASSERT_TRUE(c.pedir("reanudar"));
  std::this_thread::sleep_for(2s);
  // The whole process stands still longer than its inputs keep audio: a "paron" gap.
  const auto s = kesp({"suspender", "--pid", std::to_string(g.hijo.pid), "--ms", "7500"});
  ASSERT_EQ(s.estado, 0) << s.error;
  // Waiting for the gap event proves that the freeze was noticed before the rotation begins a new
  // part.
  auto hueco = c.esperar_evento("hueco");
  ASSERT_TRUE(hueco);
  ASSERT_EQ((*hueco)["motivo"], "paron");
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(c.pedir("rotar"));
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(parar(g, c));

  CarpetaTemporal tmp;
  // Taken after the recorder has stopped, so a later difference can't come from a file it was
  // still writing.
  const auto antes = inventario(g.carpeta);
  const Dibujo d = dibujar(g.carpeta, tmp.ruta);
  ASSERT_EQ(d.salida.estado, 0) << d.salida.error;
  EXPECT_EQ(d.salida.error, "");
  EXPECT_EQ(inventario(g.carpeta), antes) << "the folder was changed";
  ASSERT_TRUE(d.leido.is_object());
  const auto diario = g.diario();

  EXPECT_EQ(d.leido["meetingId"], "prueba");
  EXPECT_EQ(d.leido["estado"], "Sealed");
  // A frame lasts 20 ms, so 500 frames in the journal would have to appear as 10000 ms. After an
  // orderly stop no chunk is left open, which is why the captured and sealed times must agree.
  EXPECT_EQ(d.leido["selladoMs"], diario["tramas"].get<std::uint64_t>() * 20);
  EXPECT_EQ(d.leido["capturadoMs"], d.leido["selladoMs"]);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(d.leido["partes"], (comun::Json{1, 2}));
  ASSERT_EQ(diario["parte"], 2);

  // Chunks one for one with the sealed files of each part, in order, with their sizes.
  std::vector<comun::Json> esperados;
  std::uint64_t ms = 0;
  for (int parte : {1, 2})
    for (const auto& ruta : g.trozos(parte)) {
      // The digits before the first dash are the chunk's index: "0-1000.webm" gives 0. Numbering
      // starts again in each part, so the part has to go into the expected entry too.
      const auto nombre = fs::path(ruta).filename().string();
      esperados.push_back({{"parte", parte}, {"indice", std::stoi(nombre.substr(0, nombre.find('-')))},
                           {"bytes", fs::file_size(ruta)}, {"estado", "sellado"},
                           {"archivo", "p" + std::to_string(parte) + "/" + nombre}});
    }
  const auto& trozos = d.leido["trozos"];
  ASSERT_EQ(trozos.size(), esperados.size()) << trozos.dump();
  ASSERT_GE(trozos.size(), 3u);  // the pause sealed one, the rotation another, "parar" the last
  for (std::size_t i = 0; i < trozos.size(); ++i) {
    // Works on a copy, because the duration is removed before comparing: neither the file's name
    // nor its size gives it. The durations are added up instead, and the sum is checked against
    // the journal's frame count below.
    comun::Json t = trozos[i];
    ms += t["ms"].get<std::uint64_t>();
    t.erase("ms");
    EXPECT_EQ(t, esperados[i]);
  }
  EXPECT_EQ(ms, diario["tramas"].get<std::uint64_t>() * 20);
  // Compares whole objects in order, so id, reason, position and duration must all match. A field
  // added to the journal's gaps also has to be read by the Python script, or this fails.
  EXPECT_EQ(d.leido["huecos"], diario["huecos"]);
  EXPECT_GE(d.leido["vacios"], 1) << "the 4 s pause is not marked";
  EXPECT_TRUE(contiene(d.leido["textos"], "paron")) << d.leido["textos"];
  EXPECT_TRUE(contiene(d.leido["textos"], "sin avisos")) << d.leido["textos"];

  // A standard renderer takes it as it is.
  if (::access("/usr/bin/rsvg-convert", X_OK) != 0) KESP_OMITIR("sin rsvg-convert (paquete librsvg2-bin)");
  // Renders the SVG that `dibujar` left in `tmp`. Standard error must be empty as well, since a
  // renderer can complain and still exit with 0.
  const std::string png = tmp.ruta + "/grabacion.png";
  const auto r = ejecutar({"rsvg-convert", tmp.ruta + "/grabacion.svg", "-o", png});
  EXPECT_EQ(r.estado, 0) << r.error;
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(leer_archivo(png).substr(0, 4), "\x89PNG");
}

// Draws the same folder twice, first with the recorder alive and then after it was killed. The
// journal says "Recording" in the second case too, so the picture's texts have to tell a live
// recording from an interrupted one.
TEST(Dibujo, UnaCarpetaQueDejoUnSigkillMarcaSuTrozoPart) {
  Grabacion g({"--audio-del-equipo"});
  Cliente c = g.conectar();
  ASSERT_TRUE(c.esperar_evento("estado"));
  std::this_thread::sleep_for(3500ms);
  {  // while it records: drawn as it stands, said to be live, its open chunk not a leftover
    CarpetaTemporal tmp;
    const Dibujo d = dibujar(g.carpeta, tmp.ruta);
    ASSERT_EQ(d.salida.estado, 0) << d.salida.error;
    const std::string textos = d.leido["textos"];
    EXPECT_TRUE(contiene(textos, "grabando ahora (pid " + std::to_string(g.hijo.pid) + ")")) << textos;
    EXPECT_FALSE(contiene(textos, "interrumpida")) << textos;
  }
  ::kill(g.hijo.pid, SIGKILL);
  // The process must be gone before the test appends to its chunk; otherwise both could be writing
  // to the same file.
  ASSERT_TRUE(g.esperar(10s));
  const auto sin_sellar = g.trozos(1, false);
  ASSERT_EQ(sin_sellar.size(), 1u);
  const std::string part = sin_sellar[0];
  ASSERT_TRUE(part.ends_with(".webm.part"));
  {  // and a cluster cut mid-write at its end
    std::ofstream f(part, std::ios::app | std::ios::binary);
    // Six header bytes plus the seven letters of "partial" make the 13 bytes that the warning must
    // report. The header is a Matroska Cluster ID followed by a two-byte size of 32, but just 7
    // bytes of content follow. The explicit length is that same 13.
    f << std::string("\x1F\x43\xB6\x75\x40\x20partial", 13);
  }

  CarpetaTemporal tmp;
  const Dibujo d = dibujar(g.carpeta, tmp.ruta);
  ASSERT_EQ(d.salida.estado, 0) << d.salida.error;
  ASSERT_TRUE(d.leido.is_object());
  EXPECT_EQ(d.leido["estado"], "Recording");
  EXPECT_EQ(d.leido["selladoMs"], 0);
  // The recorder ran for at least 3.5 s, so 2000 leaves room for audio that had not reached the
  // file when it was killed.
  EXPECT_GE(d.leido["capturadoMs"], 2000);  // the whole clusters of the ".part" chunk
  const auto& trozos = d.leido["trozos"];
  ASSERT_EQ(trozos.size(), 1u) << trozos.dump();
  EXPECT_EQ(trozos[0]["estado"], "abierto");
  EXPECT_EQ(trozos[0]["archivo"], "p1/" + fs::path(part).filename().string());
  // The size covers the whole file, torn tail included, whereas the captured time above counts
  // whole clusters.
  EXPECT_EQ(trozos[0]["bytes"], fs::file_size(part));
  const std::string textos = d.leido["textos"];
  EXPECT_TRUE(contiene(textos, "interrumpida")) << textos;
  EXPECT_TRUE(contiene(textos, ".part")) << textos;
  EXPECT_TRUE(contiene(textos, "13 bytes al final no forman un cluster entero")) << textos;
  EXPECT_TRUE(contiene(textos, "que el diario aún no cuenta")) << textos;
}

// A journal without chunks is enough to get a picture, so the test can put hostile text straight
// into its fields. The parser undoes the escaping: markup must come back unchanged, while the
// control characters 0x01 and 0x1b come back as U+FFFD, because XML 1.0 can't carry them even
// escaped.
TEST(Dibujo, TextosDeLaCarpetaQuedanEscapadosEnElSvg) {
  CarpetaTemporal tmp;
  diario::Diario d;
  d.meeting_id = "a<b>&\"c\"'d' ]]> \x01 \x1b[31m";
  d.huecos.push_back({"<id>", 0, 1500, "mot&ivo</text><script>"});
  ASSERT_TRUE(d.guardar(tmp.ruta));
  CarpetaTemporal salida;
  const Dibujo r = dibujar(tmp.ruta, salida.ruta);
  ASSERT_EQ(r.salida.estado, 0) << r.salida.error;
  ASSERT_TRUE(r.leido.is_object());
  EXPECT_EQ(r.leido["meetingId"], "a<b>&\"c\"'d' ]]> \xEF\xBF\xBD \xEF\xBF\xBD[31m");
  ASSERT_EQ(r.leido["huecos"].size(), 1u);
  EXPECT_EQ(r.leido["huecos"][0]["motivo"], "mot&ivo</text><script>");
  EXPECT_EQ(r.leido["huecos"][0]["id"], "<id>");
}

TEST(Dibujo, UnaCarpetaVaciaOIlegibleDaUnErrorClaroYEstado2) {
  CarpetaTemporal tmp;
  const std::string vacia = tmp.ruta + "/vacia";
  const std::string archivo = tmp.ruta + "/archivo";
  fs::create_directory(vacia);
  escribir_archivo(archivo, "no soy una carpeta");
  struct Caso {
    std::vector<std::string> args;
    std::string mensaje;
  };
  // Arguments without the program's name, which the loop puts in front. The empty list therefore
  // runs kesp-dibujo with no folder at all.
  const std::vector<Caso> casos = {
      {{vacia}, "no hay grabación"},
      {{tmp.ruta + "/no-existe"}, "no es una carpeta de grabación"},
      {{archivo}, "no es una carpeta de grabación"},
      {{}, "falta la carpeta"},
      {{vacia, "--raro"}, "opción desconocida"},
  };
  for (const auto& caso : casos) {
    std::vector<std::string> argv = {kDibujo};
    argv.insert(argv.end(), caso.args.begin(), caso.args.end());
    const auto s = ejecutar(argv);
    EXPECT_EQ(s.estado, 2) << caso.mensaje;
    // Errors go to standard error alone, so a caller reading standard output never mistakes a
    // message for a result.
    EXPECT_EQ(s.salida, "") << caso.mensaje;
    EXPECT_TRUE(contiene(s.error, "kesp-dibujo: ") && contiene(s.error, caso.mensaje)) << s.error;
  }
}

}  // namespace
