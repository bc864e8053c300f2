// What a shell gets from `npm pack`: a tarball that installs with npm, imports as an ES module
// and type-checks against its declaration files.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';

const paquete = fileURLToPath(new URL('../../', import.meta.url));
const tsc = join(paquete, 'node_modules', 'typescript', 'bin', 'tsc');

test('npm pack da un paquete que se instala, se importa y trae sus tipos', (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'kesp-paquete-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const npm = (args: string[], cwd: string) =>
    execFileSync('npm', [...args, '--no-audit', '--no-fund', '--loglevel=error'], { cwd, encoding: 'utf8' });
  // dist/ is built by `npm test` before the tests run; a shell's own `npm pack` builds it (prepack).
  npm(['pack', '--ignore-scripts', '--pack-destination', dir], paquete);
  const tgz = readdirSync(dir).find((n) => /^kesp-captura-.*\.tgz$/.test(n));
  assert.ok(tgz, readdirSync(dir).join(' '));
  const carcasa = join(dir, 'carcasa');
  execFileSync('mkdir', [carcasa]);
  writeFileSync(join(carcasa, 'package.json'), JSON.stringify({ name: 'carcasa', private: true, type: 'module' }));
  npm(['install', '--offline', `../${tgz}`], carcasa);
  // No run-time dependency came with it.
  assert.deepEqual(readdirSync(join(carcasa, 'node_modules')).filter((n) => !n.startsWith('.')), ['kesp-captura']);
  const uso = `import { grabar, Grabacion, ErrorRechazada, examinarCarpeta, type Instantanea } from 'kesp-captura';
const g: Grabacion = await grabar({ binario: 'kesp-captura', carpeta: '/tmp/x', reunion: 'r' });
const s: Instantanea = await g.pausar();
g.on('medida', (m) => m.dbfs);
for await (const e of g.eventos()) if (e.evento === 'trozo') console.log(e.datos.selladoMs);
void [s, ErrorRechazada, examinarCarpeta];
// A mistake in the shell's code is caught by the package's types.
// @ts-expect-error: a process id is a number
await g.excluir('123');
`;
  writeFileSync(join(carcasa, 'uso.ts'), uso);
  execFileSync(process.execPath, [tsc, '--strict', '--noEmit', '--module', 'nodenext', '--moduleResolution', 'nodenext', '--target', 'es2022', '--types', 'node', '--typeRoots', join(paquete, 'node_modules', '@types'), 'uso.ts'], { cwd: carcasa, encoding: 'utf8' });
  const m = execFileSync(process.execPath, ['--input-type=module', '-e', "const m = await import('kesp-captura'); console.log(Object.keys(m).sort().join(','))"], { cwd: carcasa, encoding: 'utf8' });
  for (const nombre of ['grabar', 'Grabacion', 'sellar', 'dispositivos', 'examinarCarpeta', 'SeguidorDeTrozos', 'ErrorDeEntrada'])
    assert.ok(m.split(',').map((x) => x.trim()).includes(nombre), `${nombre} no se exporta: ${m}`);
});
