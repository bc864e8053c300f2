#!/usr/bin/env node
// A small shell: records a meeting with the simulated sources, shows the level as a bar,
// rotates, stops, and "uploads" each sealed chunk (copies it to the folder "subidos" beside the
// recording) as soon as it is announced. Each chunk is uploaded once, also when a run was cut
// short: the next start resumes the folder and uploads only what is missing.
//
//   kesp-carcasa-ejemplo BINARIO CARPETA [SEGUNDOS]
import { promises as fs } from 'node:fs';
import { dirname, join } from 'node:path';

import { examinarCarpeta, grabar, SeguidorDeTrozos, trozosDeCarpeta, type Grabacion } from '../src/index.js';

const [binario, carpeta, segundos = '25'] = process.argv.slice(2);
if (!binario || !carpeta) {
  console.error('uso: kesp-carcasa-ejemplo BINARIO CARPETA [SEGUNDOS]');
  process.exit(2);
}
const duracionMs = Number(segundos) * 1000;
const subidos = join(dirname(carpeta), 'subidos');
const lista = join(subidos, 'subidos.json'); // what was uploaded, kept across runs

async function main(b: string, c: string): Promise<void> {
  await fs.mkdir(subidos, { recursive: true });
  const seguidor = new SeguidorDeTrozos(JSON.parse(await fs.readFile(lista, 'utf8').catch(() => '[]')));
  let cola = Promise.resolve();
  const subir = (t: { parte: number; indice: number; ms: number; bytes: number; ruta: string }) =>
    (cola = cola.then(async () => {
      if (!seguidor.nuevo(t)) return;
      await fs.copyFile(t.ruta, join(subidos, `p${t.parte}-${t.indice}.webm`));
      await fs.writeFile(lista, JSON.stringify(seguidor.vistos()));
      console.log(`\nsubido p${t.parte}/${t.indice}: ${t.ms} ms, ${t.bytes} bytes`);
    }));

  // A shell's start: a folder an earlier run left behind is resumed, not replaced.
  const antes = await examinarCarpeta(c);
  const reanudar = antes.situacion === 'interrumpida' || antes.situacion === 'huerfana';
  if (reanudar) console.log(`la grabación quedó ${antes.situacion}: se reanuda`);
  const g: Grabacion = await grabar(
    reanudar ? { binario: b, carpeta: c, reanudar: true, fuente: 'simulada' } : { binario: b, carpeta: c, reunion: 'ejemplo', fuente: 'simulada' },
  );
  g.on('trozo', subir);
  g.on('medida', (m) => {
    const db = Math.max(-60, m.dbfs ?? -120);
    const barra = '█'.repeat(Math.round((db + 60) / 2)).padEnd(30, '·');
    process.stdout.write(`\r${barra} ${db.toFixed(1).padStart(6)} dBFS  ${(m.capturadoMs / 1000).toFixed(1)} s `);
  });
  g.on('parte', (p) => console.log(`\nempieza la parte ${p}`));
  g.on('hueco', (h) => console.log(`\nhueco «${h.motivo}» de ${h.duracionMs} ms`));
  // Chunks sealed while no shell listened (before a crash) are only in the folder.
  for (const t of await trozosDeCarpeta(c)) subir(t);

  await new Promise((r) => setTimeout(r, duracionMs / 2));
  await g.rotar();
  await new Promise((r) => setTimeout(r, duracionMs / 2));
  const fin = await g.parar();
  await g.terminada;
  await cola;
  console.log(`\nsellada: ${fin.selladoMs} ms, ${fin.parte} partes`);
}

main(binario, carpeta).catch((e: unknown) => {
  console.error(`\n${e instanceof Error ? `${e.name}: ${e.message}` : String(e)}`);
  process.exitCode = 1;
});
