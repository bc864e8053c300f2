// What the package's tests share: the recorder built by the project, fresh folders, the
// protocol's schema as a validator, and waiting for things.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { Ajv, type ValidateFunction } from 'ajv';

/** The repository (this file runs from clientes/ts/dist-test/pruebas/). */
export const raiz = fileURLToPath(new URL('../../../../', import.meta.url));
export const binario = process.env['KESP_BINARIO'] ?? join(raiz, 'build', 'kesp-captura');
export const rutaEsquema = join(raiz, 'docs', 'protocolo.schema.json');

export const esquema = JSON.parse(readFileSync(rutaEsquema, 'utf8')) as { definitions: Record<string, unknown> };
const ajv = new Ajv({ strict: true, allErrors: true });
ajv.addKeyword('tsType'); // the type generator's hint, no constraint
ajv.addSchema(esquema, 'protocolo');
const validadores = new Map<string, ValidateFunction>();

/** Empty when `valor` is a `definicion` of the schema; the violations otherwise. */
export function fueraDelEsquema(valor: unknown, definicion: string): string {
  let v = validadores.get(definicion);
  if (!v) {
    v = ajv.getSchema(`protocolo#/definitions/${definicion}`);
    if (!v) throw new Error(`el esquema no define ${definicion}`);
    validadores.set(definicion, v);
  }
  return v(valor) ? '' : ajv.errorsText(v.errors);
}

/** A fresh folder, removed by `borrar`. */
export function carpetaTemporal(): { raiz: string; carpeta: string; borrar: () => void } {
  const r = mkdtempSync(join(tmpdir(), 'kesp-ts-'));
  return { raiz: r, carpeta: join(r, 'grabacion'), borrar: () => rmSync(r, { recursive: true, force: true }) };
}

export function esperar(ms: number): Promise<void> {
  return new Promise((r) => setTimeout(r, ms));
}

/** Resolves with the first value `cumple` accepts among those `suscribir` delivers, or rejects after `ms`. */
export function primero<T>(suscribir: (f: (v: T) => void) => () => void, cumple: (v: T) => boolean, ms: number, que: string): Promise<T> {
  return new Promise((resolver, rechazar) => {
    const reloj = setTimeout(() => (quitar(), rechazar(new Error(`no llegó ${que} en ${ms} ms`))), ms);
    const quitar = suscribir((v) => {
      if (!cumple(v)) return;
      clearTimeout(reloj);
      quitar();
      resolver(v);
    });
  });
}

/** A recorder started by hand with a secret the test knows, as another shell would have. */
export function grabadorPropio(carpeta: string, secreto: string, extra: string[] = []): ChildProcess {
  return spawn(binario, ['grabar', '--carpeta', carpeta, '--fuente', 'simulada', '--reunion', 'ajena', ...extra], {
    env: { ...process.env, KESPKESP_SECRETO: secreto },
    stdio: 'ignore',
  });
}

export function salidaDe(p: ChildProcess): Promise<{ estado: number | null; senal: NodeJS.Signals | null }> {
  if (p.exitCode !== null || p.signalCode !== null) return Promise.resolve({ estado: p.exitCode, senal: p.signalCode });
  return new Promise((r) => p.once('exit', (estado, senal) => r({ estado, senal })));
}

export function registro(carpeta: string): string {
  try {
    return readFileSync(join(carpeta, 'motor.log'), 'utf8');
  } catch {
    return '';
  }
}
