// What a recording folder holds, read without touching it: the journal's state, the sealed
// chunks in journal order, and what a shell should do with it at start-up.
import { promises as fs } from 'node:fs';
import { join } from 'node:path';

import { grabadorDe } from './canal.js';
import * as comprobar from './comprobar.js';
import { ErrorDeKesp } from './errores.js';
import type { Diario, Trozo } from './protocolo.js';
import { contarBloques } from './webm.js';

/** A sealed chunk file of a folder, with where it is. */
export type TrozoEnCarpeta = Trozo & { ruta: string };

/**
 * Where a folder stands:
 * - "vacia": no journal (nothing was recorded, or the folder is not a recording);
 * - "grabando": a live recorder holds it (attach with `Grabacion.unirse`);
 * - "interrumpida": the recorder died (crash, kill, power cut) before sealing it;
 * - "huerfana": sealed by the recorder itself because no shell came back in time;
 * - "sellada": sealed for good ("parar" or `sellar`).
 */
export type Situacion = 'vacia' | 'grabando' | 'interrumpida' | 'huerfana' | 'sellada';

/**
 * What may be done with it: "unirse" (attach), "reanudar" (`grabar` with `reanudar`: go on in the
 * same part, after a gap "motor" for the time no recorder ran, or "huerfana" after an orphan
 * seal), "reanudarEnParteNueva" (the same in a new part), "sellar" (finish it for good).
 */
export type Accion = 'unirse' | 'reanudar' | 'reanudarEnParteNueva' | 'sellar';

export interface EstadoDeCarpeta {
  carpeta: string;
  situacion: Situacion;
  /** The journal, with the defaults of the keys an older journal may lack. */
  diario: Diario | null;
  /** Sealed chunks in journal order (part, then index). */
  trozos: TrozoEnCarpeta[];
  /** Chunk files still open (".webm.part"): resuming or sealing takes care of them. */
  abiertos: string[];
  /** What may be done, the usual choice first. */
  acciones: Accion[];
}

const TROZO = /^(\d+)-(\d+)\.webm$/;
const ABIERTO = /^(\d+)-(\d+)\.webm\.part$/;
const PARTE = /^p(\d+)$/;

async function partes(carpeta: string): Promise<{ parte: number; ruta: string }[]> {
  let nombres: string[];
  try {
    nombres = await fs.readdir(carpeta);
  } catch (e) {
    if ((e as NodeJS.ErrnoException).code === 'ENOENT') return [];
    throw e;
  }
  const r: { parte: number; ruta: string }[] = [];
  for (const n of nombres) {
    const m = PARTE.exec(n);
    if (!m) continue;
    const ruta = join(carpeta, n);
    if ((await fs.lstat(ruta)).isDirectory()) r.push({ parte: Number(m[1]), ruta });
  }
  return r.sort((a, b) => a.parte - b.parte);
}

/** The sealed chunks of a folder, in journal order, with length (from their audio) and size. */
export async function trozosDeCarpeta(carpeta: string): Promise<TrozoEnCarpeta[]> {
  comprobar.texto(carpeta, 'carpeta');
  const r: TrozoEnCarpeta[] = [];
  for (const p of await partes(carpeta)) {
    for (const n of await fs.readdir(p.ruta)) {
      const m = TROZO.exec(n);
      if (!m) continue;
      const ruta = join(p.ruta, n);
      const datos = await fs.readFile(ruta);
      r.push({ parte: p.parte, indice: Number(m[1]), capturadoEnMs: Number(m[2]), ms: contarBloques(datos) * 20, bytes: datos.length, ruta });
    }
  }
  return r.sort((a, b) => a.parte - b.parte || a.indice - b.indice || a.capturadoEnMs - b.capturadoEnMs);
}

async function abiertos(carpeta: string): Promise<string[]> {
  const r: string[] = [];
  for (const p of await partes(carpeta))
    for (const n of (await fs.readdir(p.ruta)).sort()) if (ABIERTO.test(n)) r.push(join(p.ruta, n));
  return r;
}

/** The journal captura.json, or null when there is none. */
export async function leerDiario(carpeta: string): Promise<Diario | null> {
  let texto: string;
  try {
    texto = await fs.readFile(join(comprobar.texto(carpeta, 'carpeta'), 'captura.json'), 'utf8');
  } catch (e) {
    if ((e as NodeJS.ErrnoException).code === 'ENOENT') return null;
    throw e;
  }
  let v: unknown;
  try {
    v = JSON.parse(texto);
  } catch (e) {
    throw new ErrorDeKesp(`captura.json dañado en ${carpeta}: ${(e as Error).message}`);
  }
  if (typeof v !== 'object' || v === null || Array.isArray(v)) throw new ErrorDeKesp(`captura.json dañado en ${carpeta}`);
  const d = v as Partial<Diario>;
  return { ...d, entradaId: d.entradaId ?? null, salidaId: d.salidaId ?? null, huerfana: d.huerfana ?? false, microSilenciado: d.microSilenciado ?? false } as Diario;
}

async function vivo(carpeta: string): Promise<boolean> {
  try {
    await grabadorDe(carpeta);
    return true;
  } catch {
    return false;
  }
}

/** Where the folder stands and what a shell may do with it. Reads only. */
export async function examinarCarpeta(carpeta: string): Promise<EstadoDeCarpeta> {
  comprobar.texto(carpeta, 'carpeta');
  const diario = await leerDiario(carpeta);
  const base = { carpeta, diario, trozos: await trozosDeCarpeta(carpeta), abiertos: await abiertos(carpeta) };
  if (await vivo(carpeta)) return { ...base, situacion: 'grabando', acciones: ['unirse'] };
  if (!diario) return { ...base, situacion: 'vacia', acciones: [] };
  if (diario.estado === 'Sealed') {
    return diario.huerfana
      ? { ...base, situacion: 'huerfana', acciones: ['reanudar', 'reanudarEnParteNueva'] }
      : { ...base, situacion: 'sellada', acciones: [] };
  }
  return { ...base, situacion: 'interrumpida', acciones: ['reanudar', 'reanudarEnParteNueva', 'sellar'] };
}

/** A chunk's identity in its recording: "p{parte}/{indice}". */
export function claveDeTrozo(t: { parte: number; indice: number }): string {
  return `p${t.parte}/${t.indice}`;
}

/**
 * Hands out each sealed chunk once, whether it was announced by a "trozo" event or found in the
 * folder after a crash: a shell keeps `vistos()` with its uploads and passes them back next time.
 */
export class SeguidorDeTrozos {
  #vistos: Set<string>;

  constructor(vistos: Iterable<string> = []) {
    this.#vistos = new Set(vistos);
  }

  /** True the first time this chunk is offered. */
  nuevo(t: { parte: number; indice: number }): boolean {
    const c = claveDeTrozo(t);
    if (this.#vistos.has(c)) return false;
    this.#vistos.add(c);
    return true;
  }

  /** The folder's sealed chunks not handed out before, in journal order. */
  async deCarpeta(carpeta: string): Promise<TrozoEnCarpeta[]> {
    return (await trozosDeCarpeta(carpeta)).filter((t) => this.nuevo(t));
  }

  vistos(): string[] {
    return [...this.#vistos];
  }
}
