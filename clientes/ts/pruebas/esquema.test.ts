// The types follow the schema: src/protocolo.ts is what the generator makes of it today.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { esquema, fueraDelEsquema, raiz } from './apoyo.js';

test('los tipos están generados del esquema de hoy', async () => {
  // @ts-expect-error: a plain .mjs tool without declarations
  const { generar } = (await import('../../herramientas/generar-tipos.mjs')) as { generar: () => Promise<string> };
  const escritos = readFileSync(join(raiz, 'clientes', 'ts', 'src', 'protocolo.ts'), 'utf8');
  assert.equal(escritos, await generar(), 'src/protocolo.ts no sigue al esquema: npm run generar');
});

test('el esquema se compila entero y rechaza lo que no dice', () => {
  for (const d of Object.keys(esquema.definitions)) assert.doesNotThrow(() => fueraDelEsquema(null, d), d);
  assert.equal(fueraDelEsquema({ pid: 7, puerto: 53117 }, 'Canal'), '');
  assert.notEqual(fueraDelEsquema({ pid: 7, puerto: 0 }, 'Canal'), '');
  assert.notEqual(fueraDelEsquema({ orden: 'pausar', id: 1, extra: true }, 'Peticion'), '');
  assert.equal(fueraDelEsquema({ datos: { parte: 2 }, evento: 'parte' }, 'Evento'), '');
  assert.notEqual(fueraDelEsquema({ datos: { parte: 2 }, evento: 'partes' }, 'Evento'), '');
});
