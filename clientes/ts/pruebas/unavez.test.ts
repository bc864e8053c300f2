// The one-shot commands through the library: typed results checked against the schema, and
// exit statuses turned into typed errors with the recorder's message.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { test } from 'node:test';

import {
  capacidades,
  dispositivos,
  ErrorCarpetaOcupada,
  ErrorDeGrabacion,
  ErrorDeSalida,
  grabar,
  permisos,
  sellar,
} from '../src/index.js';
import { binario, carpetaTemporal, esperar, fueraDelEsquema } from './apoyo.js';

test('capacidades, permisos y dispositivos', async () => {
  const c = await capacidades(binario, { fuente: 'simulada' });
  assert.equal(fueraDelEsquema(c, 'Capacidades'), '');
  assert.deepEqual(c, { audioDelEquipo: 'disponible', captura: true, mimeType: 'audio/webm;codecs=opus', version: '1.1.0' });
  assert.equal(fueraDelEsquema(await capacidades(binario), 'Capacidades'), '');
  assert.deepEqual(await permisos(binario), { microfono: 'granted' });
  const d = await dispositivos(binario);
  assert.equal(fueraDelEsquema(d, 'Dispositivos'), '');
});

test('sellar: el informe, la carpeta ocupada y la carpeta sin grabación', async (t) => {
  const c = carpetaTemporal();
  t.after(c.borrar);
  mkdirSync(c.carpeta);
  const vacia = await sellar(binario, c.carpeta).catch((e: unknown) => e);
  assert.ok(vacia instanceof ErrorDeGrabacion, String(vacia));
  assert.equal(vacia.estado, 4);
  assert.equal(vacia.mensaje, 'sellar: sin captura.json');

  const g = await grabar({ binario, carpeta: c.carpeta, reunion: 'r', fuente: 'simulada' });
  await esperar(1500);
  const ocupada = await sellar(binario, c.carpeta).catch((e: unknown) => e);
  assert.ok(ocupada instanceof ErrorCarpetaOcupada, String(ocupada));
  assert.equal(ocupada.estado, 3);

  // A second recorder on the same folder: the start fails with the status and no channel.
  const segundo = await grabar({ binario, carpeta: c.carpeta, reanudar: true, fuente: 'simulada' }).catch((e: unknown) => e);
  assert.ok(segundo instanceof ErrorCarpetaOcupada, String(segundo));

  g.proceso!.kill('SIGKILL');
  await g.terminada;
  const informe = await sellar(binario, c.carpeta);
  assert.equal(fueraDelEsquema(informe, 'InformeDeSellado'), '');
  assert.equal(informe.trozos.length, 1);
  assert.equal(informe.parte, 1);

  // Sealed for good: a resumption says so and does not record.
  const sellada = await grabar({ binario, carpeta: c.carpeta, reanudar: true, fuente: 'simulada' }).catch((e: unknown) => e);
  assert.ok(sellada instanceof ErrorDeSalida, String(sellada));
  assert.equal(sellada.estado, 0);
  assert.equal(sellada.mensaje, 'ya estaba sellada');
  // A new meeting into a folder that holds one: refused, with the recorder's reason.
  const otra = await grabar({ binario, carpeta: c.carpeta, reunion: 'otra', fuente: 'simulada' }).catch((e: unknown) => e);
  assert.ok(otra instanceof ErrorDeGrabacion, String(otra));
  assert.ok(otra.mensaje.length > 0);
});
