/*
 * Assembles a WebM stream from the inside out: children are encoded first, because a parent's size
 * comes before its payload. The Segment is the exception, opened with an unknown size so that
 * clusters can follow without going back to patch the header. The output of cabecera_de_flujo
 * starts the stream; anadir_bloque then collects blocks in a buffer, and cluster wraps that buffer
 * together with its start time.
 */
#include "webm/flujo.h"

#include <array>
#include <string_view>

namespace webm {
namespace {

void anadir(Bytes& b, const Bytes& mas) { b.insert(b.end(), mas.begin(), mas.end()); }

void anadir(Bytes& b, std::uint32_t id_, std::span<const std::uint8_t> carga) {
  anadir_cabecera(b, id_, carga.size());
  b.insert(b.end(), carga.begin(), carga.end());
}

// The text is stored without a terminating zero, since the element's size marks its end.
void anadir(Bytes& b, std::uint32_t id_, std::string_view texto) {
  anadir(b, id_, std::span(reinterpret_cast<const std::uint8_t*>(texto.data()), texto.size()));
}

void anadir_entero(Bytes& b, std::uint32_t id_, std::uint64_t v) { anadir(b, id_, entero(v)); }

Bytes cabecera_ebml() {
  Bytes c;
  anadir_entero(c, 0x4286, 1);  // EBMLVersion
  anadir_entero(c, 0x42F7, 1);  // EBMLReadVersion
  anadir_entero(c, 0x42F2, 4);  // EBMLMaxIDLength
  anadir_entero(c, 0x42F3, 8);  // EBMLMaxSizeLength
  anadir(c, 0x4282, "webm");    // DocType
  anadir_entero(c, 0x4287, 4);  // DocTypeVersion
  anadir_entero(c, 0x4285, 2);  // DocTypeReadVersion
  return elemento(id::kEbml, c);
}

Bytes info() {
  Bytes c;
  anadir_entero(c, 0x2AD7B1, 1000000);  // TimecodeScale: timecodes in ms
  anadir(c, 0x4D80, "kesp-captura");    // MuxingApp
  anadir(c, 0x5741, "KESP KESP");       // WritingApp
  return elemento(id::kInfo, c);
}

// RFC 7845 identification header, little-endian.
Bytes opus_head(std::uint16_t preskip) {
  // The two ones after the magic text are the version and the channel count.
  Bytes h{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1};
  h.push_back(static_cast<std::uint8_t>(preskip));
  h.push_back(static_cast<std::uint8_t>(preskip >> 8));
  for (std::uint8_t b : {0x80, 0xBB, 0x00, 0x00}) h.push_back(b);  // 48000 Hz
  for (int i = 0; i < 3; ++i) h.push_back(0);                        // gain 0, mapping family 0
  return h;
}

Bytes pistas(std::uint64_t track_uid, std::uint16_t preskip) {
  Bytes audio;
  constexpr std::array<std::uint8_t, 8> k48000{0x40, 0xE7, 0x70, 0, 0, 0, 0, 0};  // 48000.0, big-endian
  anadir(audio, 0xB5, k48000);                                                     // SamplingFrequency
  anadir_entero(audio, 0x9F, 1);                                                   // Channels

  Bytes t;
  anadir_entero(t, 0xD7, 1);                            // TrackNumber
  anadir_entero(t, 0x73C5, track_uid == 0 ? 1 : track_uid);  // TrackUID
  anadir_entero(t, 0x83, 2);                            // TrackType: audio
  anadir(t, 0x86, "A_OPUS");                            // CodecID
  anadir(t, 0x63A2, opus_head(preskip));                // CodecPrivate
  // Same delay as the pre-skip in CodecPrivate, as time: 312 samples give 6500000 ns. The product
  // is formed in 64 bits because it would overflow 32.
  anadir_entero(t, 0x56AA, std::uint64_t{preskip} * 1000000000 / 48000);  // CodecDelay, ns
  anadir_entero(t, 0x56BB, 80000000);                   // SeekPreRoll, ns
  anadir(t, 0xE1, audio);                               // Audio
  return elemento(id::kPistas, elemento(0xAE, t));      // Tracks holding one TrackEntry
}

}  // namespace

Bytes cabecera_de_flujo(std::uint64_t track_uid, std::uint16_t preskip) {
  Bytes b = cabecera_ebml();
  // The Segment ID, then an 8-byte size with its value bits all set, which means unknown. It is
  // written out by hand because anadir_cabecera refuses that value.
  for (std::uint8_t x : {0x18, 0x53, 0x80, 0x67, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}) b.push_back(x);
  anadir(b, info());
  anadir(b, pistas(track_uid, preskip));
  return b;
}

void anadir_bloque(Bytes& salida, std::uint32_t posicion, std::span<const std::uint8_t> paquete) {
  // The 4 bytes are the track number, a two-byte time and the flags, as laid out in `cabeza`.
  anadir_cabecera(salida, id::kBloqueSimple, 4 + paquete.size());
  const std::uint32_t rel = posicion * kMsPorTrama;
  // 0x81 is track 1 as a variable-length integer, matching TrackNumber, and 0x80 marks a keyframe.
  // The time is big-endian and relative to the cluster: position 49 gives 980 ms, bytes 0x03 0xD4.
  const std::uint8_t cabeza[4] = {0x81, static_cast<std::uint8_t>(rel >> 8), static_cast<std::uint8_t>(rel), 0x80};
  salida.insert(salida.end(), cabeza, cabeza + 4);
  salida.insert(salida.end(), paquete.begin(), paquete.end());
}

Bytes cluster(std::uint64_t ms, std::span<const std::uint8_t> bloques) {
  // Players add each block's relative time to this one: at 1000 ms, the block at position 3 plays
  // at 1060 ms.
  const Bytes tc = elemento(id::kTimecode, entero(ms));
  Bytes b;
  b.reserve(16 + tc.size() + bloques.size());
  anadir_cabecera(b, id::kCluster, tc.size() + bloques.size());
  anadir(b, tc);
  b.insert(b.end(), bloques.begin(), bloques.end());
  return b;
}

}  // namespace webm
