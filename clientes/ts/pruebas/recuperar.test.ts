// A shell's hard days: a recorder killed and resumed, an orphaned recording taken up again, a
// connection dropped and restored, a second shell attaching, a wrong secret.
import assert from 'node:assert/strict';
import { Socket } from 'node:net';
import { test } from 'node:test';

import {
  claveDeTrozo,
  ErrorDeSecreto,
  ErrorSinGrabador,
  examinarCarpeta,
  Grabacion,
  grabar,
  leerCanal,
  SeguidorDeTrozos,
  trozosDeCarpeta,
  type TrozoConRuta,
} from '../src/index.js';
import { binario, carpetaTemporal, esperar, fueraDelEsquema, grabadorPropio, primero, registro, salidaDe } from './apoyo.js';

const SECRETO = 'secreto-de-la-otra-carcasa-0123456789';

function trozos(g: Grabacion): TrozoConRuta[] {
  const r: TrozoConRuta[] = [];
  g.on('trozo', (t) => r.push(t));
  return r;
}

test('un grabador muerto con SIGKILL se reanuda y cada trozo sellado se lista una vez', async (t) => {
  const c = carpetaTemporal();
  t.after(c.borrar);
  const g = await grabar({ binario, carpeta: c.carpeta, reunion: 'r', fuente: 'simulada' });
  const antes = trozos(g);
  await esperar(800);
  await g.pausar(); // seals p1/0
  await g.reanudar();
  await esperar(800);
  await g.rotar(); // seals p1/1, part 2
  await esperar(1800); // p2/0 open, with whole clusters on disk
  g.proceso!.kill('SIGKILL');
  assert.equal((await g.terminada).senal, 'SIGKILL');
  assert.equal(antes.length, 2);

  const e = await examinarCarpeta(c.carpeta);
  assert.equal(e.situacion, 'interrumpida');
  assert.deepEqual(e.acciones, ['reanudar', 'reanudarEnParteNueva', 'sellar']);
  assert.equal(fueraDelEsquema(e.diario, 'Diario'), '');
  assert.equal(e.abiertos.length, 1);
  assert.deepEqual(e.trozos.map(claveDeTrozo), antes.map(claveDeTrozo));
  // The folder's view of a chunk is the event's.
  for (const [i, x] of e.trozos.entries()) {
    const { selladoMs: _, ...anunciado } = antes[i]!;
    assert.deepEqual(x, anunciado);
  }

  // The shell uploaded what it was told of; after the crash it resumes and goes on.
  const seguidor = new SeguidorDeTrozos(antes.map(claveDeTrozo));
  const r = await grabar({ binario, carpeta: c.carpeta, reanudar: true, fuente: 'simulada' });
  const despues = trozos(r);
  const hueco = await primero<{ motivo: string }>((f) => (r.on('hueco', f), () => r.off('hueco', f)), () => true, 5000, 'hueco');
  assert.equal(hueco.motivo, 'motor');
  assert.deepEqual(await seguidor.deCarpeta(c.carpeta), []); // nothing new sealed yet
  await esperar(500);
  await r.parar();
  assert.equal((await r.terminada).estado, 0);

  const todos = [...antes, ...despues].map(claveDeTrozo);
  assert.equal(new Set(todos).size, todos.length, `repetidos: ${todos}`);
  assert.deepEqual((await trozosDeCarpeta(c.carpeta)).map(claveDeTrozo), todos);
  assert.deepEqual(despues.map(claveDeTrozo), ['p2/0']); // the reopened chunk, sealed by "parar"
  for (const x of despues) assert.ok(seguidor.nuevo(x));
  assert.deepEqual(await seguidor.deCarpeta(c.carpeta), []);
  assert.equal((await examinarCarpeta(c.carpeta)).situacion, 'sellada');
});

test('huérfana: sin carcasa se sella sola, y se reanuda tras un hueco huerfana', async (t) => {
  const c = carpetaTemporal();
  t.after(c.borrar);
  const g = await grabar({ binario, carpeta: c.carpeta, reunion: 'r', fuente: 'simulada', huerfanaTrasS: 1 });
  await esperar(500);
  await g.cerrar(); // "adios": no relaunch, but the orphan timeout runs
  assert.deepEqual(await g.terminada, { estado: 0, senal: null });
  assert.match(registro(c.carpeta), /nadie se reenganchó: huérfana/);
  assert.doesNotMatch(registro(c.carpeta), /relanza/);

  const e = await examinarCarpeta(c.carpeta);
  assert.equal(e.situacion, 'huerfana');
  assert.deepEqual(e.acciones, ['reanudar', 'reanudarEnParteNueva']);
  assert.equal(e.diario?.huerfana, true);

  const r = await grabar({ binario, carpeta: c.carpeta, reanudar: true, parteNueva: true, fuente: 'simulada' });
  const hueco = await primero<{ motivo: string }>((f) => (r.on('hueco', f), () => r.off('hueco', f)), () => true, 5000, 'hueco');
  assert.equal(hueco.motivo, 'huerfana');
  const s = await r.estado();
  assert.equal(s.parte, 2);
  assert.equal(s.estado, 'Recording');
  await r.parar();
  await r.terminada;
  assert.equal((await examinarCarpeta(c.carpeta)).situacion, 'sellada');
});

test('una conexión perdida se restablece sola mientras el grabador vive', async (t) => {
  const c = carpetaTemporal();
  t.after(c.borrar);
  const g = await grabar({ binario, carpeta: c.carpeta, reunion: 'r', fuente: 'simulada' });
  t.after(() => g.proceso?.kill('SIGKILL'));
  const { puerto } = await leerCanal(c.carpeta);
  const perdida = primero<unknown>((f) => (g.on('desconectada', f), () => g.off('desconectada', f)), () => true, 5000, 'desconectada');
  const vuelta = primero<{ estado: string }>((f) => (g.on('reconectada', f), () => g.off('reconectada', f)), () => true, 10000, 'reconectada');
  // Cut the connection under the library, as a network fault would.
  const handles = (process as unknown as { _getActiveHandles: () => unknown[] })._getActiveHandles();
  const sockets = handles.filter((h): h is Socket => h instanceof Socket && h.remotePort === puerto);
  assert.equal(sockets.length, 1);
  sockets[0]!.destroy();
  await perdida;
  assert.equal((await vuelta).estado, 'Recording');
  assert.ok(g.conectada);
  // Events flow again, and commands.
  await primero((f) => (g.on('medida', f), () => g.off('medida', f)), () => true, 5000, 'medida tras reconectar');
  assert.equal((await g.pausar()).estado, 'Paused');
  await g.parar();
  assert.equal((await g.terminada).estado, 0);
});

test('unirse a una grabación en marcha, y un secreto equivocado', async (t) => {
  const c = carpetaTemporal();
  t.after(c.borrar);
  await assert.rejects(Grabacion.unirse(c.carpeta, { secreto: SECRETO }), ErrorSinGrabador); // nothing there yet
  const p = grabadorPropio(c.carpeta, SECRETO);
  t.after(() => p.kill('SIGKILL'));
  let canal = null;
  for (let i = 0; i < 200 && !canal; i++) canal = await leerCanal(c.carpeta).catch(() => (esperar(25), null));
  await esperar(200);

  await assert.rejects(Grabacion.unirse(c.carpeta, { secreto: SECRETO.replace('0', '1') }), ErrorDeSecreto);
  assert.equal((await examinarCarpeta(c.carpeta)).situacion, 'grabando');

  const a = await Grabacion.unirse(c.carpeta, { secreto: SECRETO });
  const b = await Grabacion.unirse(c.carpeta, { secreto: SECRETO });
  assert.equal(a.ultimoEstado?.meetingId, 'ajena');
  // Both shells hear the same events; an async iterator sees them too.
  const iterador = b.eventos();
  const parte = primero<number>((f) => (b.on('parte', f), () => b.off('parte', f)), () => true, 5000, 'parte en b');
  assert.equal((await a.rotar()).parte, 2);
  assert.equal(await parte, 2);
  let vista = null;
  for await (const e of iterador) {
    assert.equal(fueraDelEsquema(e, 'Evento'), '');
    if (e.evento === 'parte') {
      vista = e.datos.parte;
      break;
    }
  }
  assert.equal(vista, 2);
  await b.cerrar();
  await a.parar();
  assert.equal((await salidaDe(p)).estado, 0);
  // A's recording ended: its connection knows.
  const fin = await a.terminada;
  assert.deepEqual(fin, { estado: null, senal: null });
  // canal.json outlives the recorder; nobody gets the secret now.
  await assert.rejects(Grabacion.unirse(c.carpeta, { secreto: SECRETO }), ErrorSinGrabador);
});
