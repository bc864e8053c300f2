// Bad input to every public function: a clear ErrorDeEntrada, and nothing sent or started.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { test } from 'node:test';

import {
  argumentosDeGrabar,
  capacidades,
  dispositivos,
  ErrorDeEntrada,
  examinarCarpeta,
  Grabacion,
  grabar,
  leerCanal,
  leerDiario,
  permisos,
  sellar,
  trozosDeCarpeta,
  type OpcionesDeGrabar,
} from '../src/index.js';
import { binario, carpetaTemporal } from './apoyo.js';

// Values a JavaScript caller may pass whatever the types say.
const malo = <T>(v: unknown) => v as T;

test('grabar y sus opciones: nada arranca con una opción mala', async (t) => {
  const c = carpetaTemporal();
  t.after(c.borrar);
  const base: OpcionesDeGrabar = { binario, carpeta: c.carpeta, reunion: 'r', fuente: 'simulada' };
  const casos: [string, unknown][] = [
    ['sin opciones', undefined],
    ['no es un objeto', 'grabar'],
    ['sin binario', { ...base, binario: undefined }],
    ['binario vacío', { ...base, binario: '' }],
    ['carpeta no texto', { ...base, carpeta: 7 }],
    ['carpeta con nulo', { ...base, carpeta: 'a\0b' }],
    ['ni reunión ni reanudar', { binario, carpeta: c.carpeta }],
    ['reunión y reanudar', { ...base, reanudar: true }],
    ['parteNueva sin reanudar', { ...base, parteNueva: true }],
    ['reanudar no booleano', { binario, carpeta: c.carpeta, reanudar: 'sí' }],
    ['fuente desconocida', { ...base, fuente: 'micro' }],
    ['excluirPid negativo', { ...base, excluirPid: -1 }],
    ['excluirPid demasiado grande', { ...base, excluirPid: 2 ** 32 }],
    ['excluirPid fraccionario', { ...base, excluirPid: 1.5 }],
    ['ppm no finito', { ...base, ppm: Infinity }],
    ['huerfanaTrasS texto', { ...base, huerfanaTrasS: '30' }],
    ['relanzar vacío', { ...base, relanzar: [] }],
    ['relanzar con no texto', { ...base, relanzar: ['/bin/true', 3] }],
    ['plazoMs cero', { ...base, plazoMs: 0 }],
    ['arranqueMs negativo', { ...base, arranqueMs: -5 }],
    ['entorno no texto', { ...base, entorno: { A: 1 } }],
    ['opción mal escrita', { ...base, audioDelequipo: true }],
    ['alEnviar no función', { ...base, alEnviar: 'console.log' }],
  ];
  for (const [nombre, o] of casos) {
    assert.throws(() => argumentosDeGrabar(malo(o)), ErrorDeEntrada, nombre);
    await assert.rejects(grabar(malo(o)), ErrorDeEntrada, nombre);
  }
  assert.equal(existsSync(c.carpeta), false, 'se arrancó un grabador');
  // A binary that does not exist: a typed error too.
  await assert.rejects(grabar({ ...base, binario: '/no/existe/kesp-captura' }), ErrorDeEntrada);
});

test('órdenes con argumentos malos: rechazadas sin mandar nada', async (t) => {
  const c = carpetaTemporal();
  t.after(c.borrar);
  const enviadas: string[] = [];
  const g = await grabar({ binario, carpeta: c.carpeta, reunion: 'r', fuente: 'simulada', alEnviar: (l) => enviadas.push(l) });
  t.after(() => g.proceso?.kill('SIGKILL'));
  const antes = g.enviadas;
  const escritas = enviadas.length;
  const casos: [string, () => unknown][] = [
    ['elegirEntrada número', () => g.elegirEntrada(malo(5))],
    ['elegirEntrada sin id', () => malo<(x?: unknown) => unknown>(g.elegirEntrada).call(g)],
    ['elegirSalida objeto', () => g.elegirSalida(malo({}))],
    ['audioDelEquipo texto', () => g.audioDelEquipo(malo('true'))],
    ['silenciarMicrofono número', () => g.silenciarMicrofono(malo(1))],
    ['excluir negativo', () => g.excluir(-1)],
    ['excluir texto', () => g.excluir(malo('123'))],
    ['excluir demasiado grande', () => g.excluir(2 ** 32)],
    ['simular sin objeto', () => g.simular(malo(null))],
    ['simular opción desconocida', () => g.simular(malo({ cortar: 5 }))],
    ['simular fuente', () => g.simular(malo({ fuente: 'altavoz' }))],
    ['simular negativo', () => g.simular({ cortarMs: -1 })],
    ['plazo cero', () => g.estado({ plazoMs: 0 })],
    ['plazo no número', () => g.pausar(malo({ plazoMs: '5' }))],
    ['opción de petición desconocida', () => g.rotar(malo({ plazo: 5 }))],
    ['límite del iterador', () => g.eventos({ limite: -1 })],
  ];
  for (const [nombre, llamar] of casos) {
    let r: unknown;
    try {
      r = llamar();
    } catch (e) {
      r = Promise.reject(e);
    }
    await assert.rejects(Promise.resolve(r), ErrorDeEntrada, nombre);
  }
  assert.equal(g.enviadas, antes);
  assert.equal(enviadas.length, escritas);
  assert.equal((await g.estado()).estado, 'Recording'); // the connection is intact
  await g.descartar();
  await g.terminada;
});

test('unirse, órdenes de una vez y carpetas: argumentos malos', async () => {
  const secreto = 'un-secreto-suficientemente-largo';
  const casos: [string, () => Promise<unknown>][] = [
    ['unirse sin carpeta', () => Grabacion.unirse(malo(undefined), { secreto })],
    ['unirse sin opciones', () => Grabacion.unirse('/tmp', malo(undefined))],
    ['unirse secreto corto', () => Grabacion.unirse('/tmp', { secreto: 'corto' })],
    ['unirse secreto no texto', () => Grabacion.unirse('/tmp', malo({ secreto: 1234567890123456789 }))],
    ['unirse plazo malo', () => Grabacion.unirse('/tmp', { secreto, plazoMs: NaN })],
    ['unirse opción desconocida', () => Grabacion.unirse('/tmp', malo({ secreto, reconnect: true }))],
    ['dispositivos sin binario', () => dispositivos(malo(undefined))],
    ['capacidades fuente', () => capacidades(binario, malo({ fuente: 'otra' }))],
    ['capacidades opción', () => capacidades(binario, malo({ fuentes: 'simulada' }))],
    ['permisos binario vacío', () => permisos('')],
    ['sellar sin carpeta', () => sellar(binario, malo(undefined))],
    ['sellar carpeta vacía', () => sellar(binario, '')],
    ['examinarCarpeta número', () => examinarCarpeta(malo(3))],
    ['trozosDeCarpeta vacía', () => trozosDeCarpeta('')],
    ['leerDiario nulo', () => leerDiario(malo(null))],
  ];
  for (const [nombre, llamar] of casos) {
    let r: Promise<unknown>;
    try {
      r = llamar();
    } catch (e) {
      r = Promise.reject(e);
    }
    await assert.rejects(r, ErrorDeEntrada, nombre);
  }
  await assert.rejects(leerCanal('/no/existe'), (e: Error) => e.name === 'ErrorSinGrabador');
});
