// Counts the audio blocks of a chunk file: the length of a sealed chunk found in a folder
// (every block is one 20 ms frame).
const ID_SEGMENTO = 0x18538067;
const ID_CLUSTER = 0x1f43b675;
const ID_BLOQUE = 0xa3;

interface Cabecera {
  id: number;
  tamano: number | null; // null: unknown size
  inicio: number; // where the payload starts
}

function cabecera(b: Buffer, p: number): Cabecera | null {
  if (p >= b.length) return null;
  const primero = b[p]!;
  let largoId = 1;
  while (largoId <= 4 && !(primero & (0x80 >> (largoId - 1)))) largoId++;
  if (largoId > 4 || p + largoId > b.length) return null;
  let id = 0;
  for (let i = 0; i < largoId; i++) id = id * 256 + b[p + i]!;
  let q = p + largoId;
  if (q >= b.length) return null;
  const s = b[q]!;
  let largo = 1;
  while (largo <= 8 && !(s & (0x80 >> (largo - 1)))) largo++;
  if (largo > 8 || q + largo > b.length) return null;
  let tamano = s & (0xff >> largo);
  let todoUnos = tamano === 0xff >> largo;
  for (let i = 1; i < largo; i++) {
    const x = b[q + i]!;
    tamano = tamano * 256 + x;
    todoUnos &&= x === 0xff;
  }
  q += largo;
  return { id, tamano: todoUnos ? null : tamano, inicio: q };
}

/** Audio blocks in whole clusters of `b`. */
export function contarBloques(b: Buffer): number {
  let bloques = 0;
  const recorrer = (desde: number, hasta: number): void => {
    for (let p = desde; p < hasta; ) {
      const c = cabecera(b, p);
      if (!c) return;
      if (c.id === ID_SEGMENTO) return recorrer(c.inicio, c.tamano === null ? hasta : Math.min(hasta, c.inicio + c.tamano));
      if (c.tamano === null) return;
      const fin = c.inicio + c.tamano;
      if (fin > hasta) return;
      if (c.id === ID_CLUSTER) {
        for (let q = c.inicio; q < fin; ) {
          const h = cabecera(b, q);
          if (!h || h.tamano === null) break;
          if (h.id === ID_BLOQUE) bloques++;
          q = h.inicio + h.tamano;
        }
      }
      p = fin;
    }
  };
  recorrer(0, b.length);
  return bloques;
}
