// A recording started and steered through the library, against the real recorder with the
// simulated sources: every command's success and refusal, the events, and what goes on the wire
// (every request, reply and event checked against the protocol's schema).
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, rmdirSync } from 'node:fs';
import { join } from 'node:path';
import { inspect } from 'node:util';
import { test } from 'node:test';

import { ErrorDeConexion, ErrorDePlazo, ErrorRechazada, grabar, type Evento, type Grabacion } from '../src/index.js';
import { binario, carpetaTemporal, esperar, fueraDelEsquema, primero, registro } from './apoyo.js';

function vigilar(g: Grabacion): Evento[] {
  const vistos: Evento[] = [];
  g.on('evento', (e) => {
    assert.equal(fueraDelEsquema(e, 'Evento'), '', JSON.stringify(e));
    vistos.push(e);
  });
  return vistos;
}

test('arranque, cada orden, los eventos, pausa, rotación y parada', async (t) => {
  const c = carpetaTemporal();
  t.after(c.borrar);
  const enviadas: string[] = [];
  const g = await grabar({ binario, carpeta: c.carpeta, reunion: 'reunión-1', fuente: 'simulada', audioDelEquipo: true, alEnviar: (l) => enviadas.push(l) });
  const eventos = vigilar(g);
  assert.ok(g.proceso?.pid);
  assert.equal(g.ultimoEstado?.meetingId, 'reunión-1');

  // The secret (read back from the recorder's environment) is fresh, long, and nowhere else:
  // not in the object, its inspection, the command line or the requests.
  const entorno = readFileSync(`/proc/${g.proceso!.pid}/environ`, 'latin1').split('\0');
  const secreto = entorno.find((v) => v.startsWith('KESPKESP_SECRETO='))!.slice('KESPKESP_SECRETO='.length);
  assert.ok(secreto.length >= 40, secreto.length.toString());
  const vista = inspect(g, { depth: 5, showHidden: true }) + JSON.stringify(g) + (g.proceso?.spawnargs.join(' ') ?? '');
  assert.ok(!vista.includes(secreto) && !enviadas.join('').includes(secreto));

  // The levels of the simulated microphone's test code reach the shell.
  await primero<{ microDbfs: number | null }>((f) => (g.on('medida', f), () => g.off('medida', f)), (m) => (m.microDbfs ?? -120) > -60, 5000, 'medida con sonido');

  const comprobar = (s: unknown) => assert.equal(fueraDelEsquema(s, 'Instantanea'), '');
  let s = await g.estado();
  comprobar(s);
  assert.equal(s.estado, 'Recording');
  assert.equal(s.audioDelEquipo.activo, true);

  const trozos: number[] = [];
  g.on('trozo', (x) => trozos.push(x.indice));
  s = await g.pausar();
  assert.equal(s.estado, 'Paused');
  await primero((f) => (g.on('trozo', f), () => g.off('trozo', f)), () => true, 3000, 'trozo al pausar').catch(() => {});
  s = await g.reanudar();
  assert.equal(s.estado, 'Recording');
  assert.equal((await g.silenciarMicrofono(true)).microfono.silenciado, true);
  assert.equal((await g.silenciarMicrofono(false)).microfono.silenciado, false);
  assert.equal((await g.elegirEntrada('otra')).entrada, 'otra');
  assert.equal((await g.elegirEntrada(null)).entrada, null);
  assert.equal((await g.elegirSalida('predeterminada')).audioDelEquipo.salida, null);
  assert.equal((await g.elegirSalida('altavoz')).audioDelEquipo.salida, 'altavoz');
  // A source that stops is announced by an "estado" event.
  const parada = primero<{ audioDelEquipo: { estado: string } }>((f) => (g.on('estado', f), () => g.off('estado', f)), (e) => e.audioDelEquipo.estado === 'parada', 5000, 'estado con el audio del equipo parado');
  assert.equal((await g.audioDelEquipo(false)).audioDelEquipo.activo, false);
  await parada;
  assert.equal((await g.audioDelEquipo(true)).audioDelEquipo.activo, true);
  comprobar(await g.excluir(process.pid));
  comprobar(await g.simular({ cortarMs: 100, fuente: 'ambas' }));
  await esperar(1200);
  const parte = primero<number>((f) => (g.on('parte', f), () => g.off('parte', f)), () => true, 5000, 'parte');
  s = await g.rotar();
  assert.equal(s.parte, 2);
  assert.equal(await parte, 2);
  // Two concurrent requests are told apart by their ids.
  const [a, b] = await Promise.all([g.estado(), g.pausar()]);
  assert.equal(a.parte, 2);
  assert.equal(b.estado, 'Paused');
  await g.reanudar();
  await esperar(500);
  const sellada = primero<unknown>((f) => (g.on('sellada', f), () => g.off('sellada', f)), () => true, 5000, 'sellada');
  s = await g.parar();
  assert.equal(s.estado, 'Sealed');
  await sellada;
  assert.deepEqual(await g.terminada, { estado: 0, senal: null });

  for (const nombre of ['estado', 'medida', 'trozo', 'parte', 'sellada'])
    assert.ok(eventos.some((e) => e.evento === nombre), `sin evento ${nombre}`);
  assert.ok(trozos.length >= 2, `trozos: ${trozos}`);
  for (const l of enviadas) assert.equal(fueraDelEsquema(JSON.parse(l), 'Peticion'), '', l);
  assert.ok(enviadas.length >= 18);
  assert.ok(!enviadas.join('').includes(secreto) && !registro(c.carpeta).includes(secreto));
  await assert.rejects(g.estado(), ErrorDeConexion);
  await g.cerrar();
});

test('cada orden que guarda el diario, rechazada con el texto del grabador', async (t) => {
  const c = carpetaTemporal();
  t.after(c.borrar);
  const g = await grabar({ binario, carpeta: c.carpeta, reunion: 'r', fuente: 'simulada' });
  vigilar(g);
  t.after(() => g.proceso?.kill('SIGKILL'));
  await esperar(300);
  assert.equal((await g.pausar()).estado, 'Paused');
  // A folder in the way of the journal's temporary file: every save fails.
  const estorbo = join(c.carpeta, 'captura.json.tmp');
  mkdirSync(estorbo);
  const casos: [string, () => Promise<unknown>][] = [
    ['silenciarMicrofono', () => g.silenciarMicrofono(true)],
    ['elegirEntrada', () => g.elegirEntrada('x')],
    ['elegirSalida', () => g.elegirSalida('y')],
    ['audioDelEquipo', () => g.audioDelEquipo(true)],
    ['reanudar', () => g.reanudar()],
    ['pausar', () => g.pausar()],
    ['rotar', () => g.rotar()],
    ['parar', () => g.parar()],
  ];
  for (const [orden, llamar] of casos) {
    const e = await llamar().then(
      () => assert.fail(`${orden} no se rechazó`),
      (x: unknown) => x,
    );
    assert.ok(e instanceof ErrorRechazada, `${orden}: ${e}`);
    assert.equal(e.orden, orden);
    assert.ok(e.error.length > 0);
    assert.ok(registro(c.carpeta).includes(`${orden}: ${e.error}`), `${orden}: ${e.error}`);
  }
  // The recorder lives on; with the way cleared the same stop goes through.
  rmdirSync(estorbo);
  assert.equal((await g.parar()).estado, 'Sealed');
  assert.equal((await g.terminada).estado, 0);
});

test('plazo por petición: un grabador detenido no responde', async (t) => {
  const c = carpetaTemporal();
  t.after(c.borrar);
  const g = await grabar({ binario, carpeta: c.carpeta, reunion: 'r', fuente: 'simulada' });
  t.after(() => g.proceso?.kill('SIGKILL'));
  g.proceso!.kill('SIGSTOP');
  const antes = Date.now();
  const e = await g.estado({ plazoMs: 300 }).catch((x: unknown) => x);
  assert.ok(e instanceof ErrorDePlazo, String(e));
  assert.equal(e.plazoMs, 300);
  assert.ok(Date.now() - antes < 5000);
  g.proceso!.kill('SIGCONT');
  assert.equal((await g.estado()).estado, 'Recording');
  await g.descartar();
  assert.equal((await g.terminada).estado, 0);
});
