// The example shell runs: levels, a rotation, a stop, and each sealed chunk uploaded once,
// also across a crash and the resumption that follows.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';

import { claveDeTrozo, leerCanal, trozosDeCarpeta } from '../src/index.js';
import { binario, carpetaTemporal, esperar } from './apoyo.js';

const carcasa = fileURLToPath(new URL('../ejemplo/carcasa.js', import.meta.url));

function ejecutar(
  carpeta: string,
  segundos: number,
  mientras?: (salida: () => string) => Promise<void>,
): Promise<{ estado: number | null; salida: string }> {
  return new Promise((r) => {
    const p = spawn(process.execPath, [carcasa, binario, carpeta, String(segundos)], { stdio: ['ignore', 'pipe', 'pipe'] });
    let salida = '';
    p.stdout.setEncoding('utf8').on('data', (d: string) => (salida += d));
    p.stderr.setEncoding('utf8').on('data', (d: string) => (salida += d));
    p.once('exit', (estado) => r({ estado, salida }));
    void mientras?.(() => salida);
  });
}

test('la carcasa de ejemplo graba, rota, para y sube cada trozo una vez', async (t) => {
  const c = carpetaTemporal();
  t.after(c.borrar);
  const { estado, salida } = await ejecutar(c.carpeta, 3);
  assert.equal(estado, 0, salida);
  assert.match(salida, /dBFS/);
  assert.match(salida, /empieza la parte 2/);
  assert.match(salida, /sellada: /);
  const sellados = (await trozosDeCarpeta(c.carpeta)).map(claveDeTrozo);
  assert.deepEqual(JSON.parse(readFileSync(join(c.raiz, 'subidos', 'subidos.json'), 'utf8')).sort(), [...sellados].sort());
  const copias = readdirSync(join(c.raiz, 'subidos')).filter((n) => n.endsWith('.webm'));
  assert.equal(copias.length, sellados.length);
  assert.equal(salida.match(/subido /g)?.length, sellados.length);
});

test('tras un grabador muerto, la carcasa reanuda y sube solo lo que faltaba', async (t) => {
  const c = carpetaTemporal();
  t.after(c.borrar);
  // The first run loses its recorder once a chunk has been uploaded.
  const primera = await ejecutar(c.carpeta, 6, async (salida) => {
    while (!/subido /.test(salida())) await esperar(50);
    await esperar(700);
    process.kill((await leerCanal(c.carpeta)).pid, 'SIGKILL');
  });
  assert.notEqual(primera.estado, 0);
  const segunda = await ejecutar(c.carpeta, 2);
  assert.equal(segunda.estado, 0, segunda.salida);
  assert.match(segunda.salida, /quedó interrumpida: se reanuda/);
  const subidos = [...(primera.salida + segunda.salida).matchAll(/subido (p\d+\/\d+)/g)].map((m) => m[1]);
  assert.equal(new Set(subidos).size, subidos.length, `subido dos veces: ${subidos}`);
  assert.deepEqual([...subidos].sort(), (await trozosDeCarpeta(c.carpeta)).map(claveDeTrozo).sort());
});
