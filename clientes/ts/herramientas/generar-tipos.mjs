// Writes src/protocolo.ts, the protocol's types, from docs/protocolo.schema.json. The package's
// tests regenerate it and fail when the committed file differs, so the types follow the schema
// that the recorder's own tests check the program against.
import { readFileSync, writeFileSync } from 'node:fs';
import { compile } from 'json-schema-to-typescript';

export const rutaEsquema = new URL('../../../docs/protocolo.schema.json', import.meta.url);
export const rutaTipos = new URL('../src/protocolo.ts', import.meta.url);

export async function generar() {
  const esquema = JSON.parse(readFileSync(rutaEsquema, 'utf8'));
  const texto = await compile(esquema, 'Protocolo', {
    bannerComment:
      '// Generated from docs/protocolo.schema.json by herramientas/generar-tipos.mjs: do not edit.\n/* eslint-disable */',
    unreachableDefinitions: true,
    additionalProperties: false,
    strictIndexSignatures: true,
    declareExternallyReferenced: true,
    format: false,
  });
  return texto;
}

if (process.argv[1] && new URL(`file://${process.argv[1]}`).href === import.meta.url) {
  writeFileSync(rutaTipos, await generar());
}
