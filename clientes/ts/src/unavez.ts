// The one-shot commands: run, read one JSON line, or turn the exit status into a typed error
// carrying the recorder's own message.
import { execFile } from 'node:child_process';
import { promises as fs } from 'node:fs';
import { join } from 'node:path';

import * as comprobar from './comprobar.js';
import { ErrorDeEntrada, ErrorDeKesp, errorDeSalida } from './errores.js';
import type { Capacidades, Dispositivos, InformeDeSellado, Permisos } from './protocolo.js';

const PLAZO_MS = 60000;

function ejecutar(binario: string, argumentos: string[], carpeta?: string): Promise<unknown> {
  return new Promise((resolver, rechazar) => {
    execFile(binario, argumentos, { timeout: PLAZO_MS, maxBuffer: 16 << 20, encoding: 'utf8' }, async (e, salida, error) => {
      if (e) {
        const x = e as NodeJS.ErrnoException & { code?: unknown; signal?: NodeJS.Signals | null };
        if (typeof x.code === 'string') return rechazar(new ErrorDeEntrada(`no se puede ejecutar ${binario}: ${x.message}`));
        let mensaje = error.trim().replace(/^kesp-captura: /, '');
        if (!mensaje && carpeta) mensaje = await ultimaLinea(carpeta);
        return rechazar(errorDeSalida(typeof x.code === 'number' ? x.code : null, x.signal ?? null, mensaje));
      }
      try {
        resolver(JSON.parse(salida));
      } catch {
        rechazar(new ErrorDeKesp(`${argumentos[0]}: la salida no es JSON`));
      }
    });
  });
}

async function ultimaLinea(carpeta: string): Promise<string> {
  try {
    const lineas = (await fs.readFile(join(carpeta, 'motor.log'), 'utf8')).trimEnd().split('\n');
    return (lineas.at(-1) ?? '').replace(/^\d+ /, '');
  } catch {
    return '';
  }
}

/** The input and output devices, each list with its default first. */
export async function dispositivos(binario: string): Promise<Dispositivos> {
  return (await ejecutar(comprobar.texto(binario, 'binario'), ['dispositivos'])) as Dispositivos;
}

/** What this build and machine can record; with "simulada", as the simulated sources would. */
export async function capacidades(binario: string, opciones: { fuente?: 'sistema' | 'simulada' } = {}): Promise<Capacidades> {
  const b = comprobar.texto(binario, 'binario');
  const o = comprobar.objeto(opciones, 'opciones');
  comprobar.claves(o, 'opciones', ['fuente']);
  const a = ['capacidades'];
  if (o['fuente'] !== undefined) {
    if (o['fuente'] !== 'sistema' && o['fuente'] !== 'simulada') throw new ErrorDeEntrada('fuente debe ser "sistema" o "simulada"');
    a.push('--fuente', o['fuente']);
  }
  return (await ejecutar(b, a)) as Capacidades;
}

export async function permisos(binario: string): Promise<Permisos> {
  return (await ejecutar(comprobar.texto(binario, 'binario'), ['permisos'])) as Permisos;
}

/**
 * Seals for good a folder a recorder left behind. Rejects with ErrorCarpetaOcupada while a
 * recorder holds it, ErrorDeGrabacion when there is nothing to seal or sealing failed.
 */
export async function sellar(binario: string, carpeta: string): Promise<InformeDeSellado> {
  const b = comprobar.texto(binario, 'binario');
  const c = comprobar.texto(carpeta, 'carpeta');
  return (await ejecutar(b, ['sellar', '--carpeta', c], c)) as InformeDeSellado;
}
