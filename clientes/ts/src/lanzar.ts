// Starting a recording: a fresh secret, the recorder as a child process with it in its
// environment only, canal.json written by that very process, then the connection.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { promises as fs } from 'node:fs';
import { join } from 'node:path';

import { leerCanal } from './canal.js';
import * as comprobar from './comprobar.js';
import { ErrorDeEntrada, ErrorDeKesp, errorDeSalida } from './errores.js';
import { Grabacion, type OpcionesDeConexion } from './grabacion.js';

export interface OpcionesDeGrabar {
  /** Path of the kesp-captura executable. */
  binario: string;
  /** The recording folder (created when missing). */
  carpeta: string;
  /** Meeting id of a new recording; leave it out with `reanudar`. */
  reunion?: string;
  /** Go on with the recording already in the folder (after a crash, or an orphan seal). */
  reanudar?: boolean;
  /** With `reanudar`: close the resumed part and continue in a new one. */
  parteNueva?: boolean;
  audioDelEquipo?: boolean;
  microSilenciado?: boolean;
  /** Input device id (see `dispositivos`). */
  entrada?: string;
  /** Output device id whose audio is recorded; "predeterminada" for the default. */
  salida?: string;
  /** A process whose sound is left out of the computer audio (the shell's own, usually). */
  excluirPid?: number;
  /** "simulada": test-code sources instead of the real devices. */
  fuente?: 'sistema' | 'simulada';
  /** Clock error of the simulated sources, in parts per million. */
  ppm?: number;
  /** Seconds without any shell after which the recorder seals by itself (600 by default). */
  huerfanaTrasS?: number;
  /** Command (program and arguments) the recorder runs to relaunch a shell that vanished. */
  relanzar?: string[];
  /** Longest wait for a reply, in ms (10000). */
  plazoMs?: number;
  /** Longest wait for the recorder to open its channel, in ms (10000). */
  arranqueMs?: number;
  /** Reconnect after a lost connection while the recorder lives (true). */
  reconectar?: boolean;
  /** Extra environment of the recorder (KESPKESP_SECRETO is always the library's own). */
  entorno?: Record<string, string>;
  /** Called with every request line sent (never the hello, which holds the secret). */
  alEnviar?: (linea: string) => void;
}

const CLAVES = [
  'binario', 'carpeta', 'reunion', 'reanudar', 'parteNueva', 'audioDelEquipo', 'microSilenciado', 'entrada', 'salida',
  'excluirPid', 'fuente', 'ppm', 'huerfanaTrasS', 'relanzar', 'plazoMs', 'arranqueMs', 'reconectar', 'entorno', 'alEnviar',
] as const;

/** The command line of `grabar` for these options (checked; the secret is not in it). */
export function argumentosDeGrabar(o: OpcionesDeGrabar): string[] {
  const v = comprobar.objeto(o, 'opciones');
  comprobar.claves(v, 'opciones', CLAVES);
  comprobar.texto(v['binario'], 'binario');
  const a = ['grabar', '--carpeta', comprobar.texto(v['carpeta'], 'carpeta')];
  const reanudar = v['reanudar'] === undefined ? false : comprobar.booleano(v['reanudar'], 'reanudar');
  if (reanudar) {
    if (v['reunion'] !== undefined) throw new ErrorDeEntrada('reunion y reanudar no van juntos: se reanuda la reunión de la carpeta');
    a.push('--reanudar');
  } else {
    if (v['reunion'] === undefined) throw new ErrorDeEntrada('falta reunion (o reanudar)');
    a.push('--reunion', comprobar.texto(v['reunion'], 'reunion'));
  }
  const interruptor = (clave: string, opcion: string) => {
    if (v[clave] !== undefined && comprobar.booleano(v[clave], clave)) a.push(opcion);
  };
  interruptor('parteNueva', '--parte-nueva');
  if (v['parteNueva'] === true && !reanudar) throw new ErrorDeEntrada('parteNueva solo vale con reanudar');
  interruptor('audioDelEquipo', '--audio-del-equipo');
  interruptor('microSilenciado', '--micro-silenciado');
  if (v['entrada'] !== undefined) a.push('--entrada', comprobar.texto(v['entrada'], 'entrada'));
  if (v['salida'] !== undefined) a.push('--salida', comprobar.texto(v['salida'], 'salida'));
  if (v['excluirPid'] !== undefined) a.push('--excluir-pid', String(comprobar.natural(v['excluirPid'], 'excluirPid', 0xffffffff)));
  if (v['fuente'] !== undefined) {
    if (v['fuente'] !== 'sistema' && v['fuente'] !== 'simulada') throw new ErrorDeEntrada('fuente debe ser "sistema" o "simulada"');
    a.push('--fuente', v['fuente']);
  }
  if (v['ppm'] !== undefined) {
    if (typeof v['ppm'] !== 'number' || !Number.isFinite(v['ppm'])) throw new ErrorDeEntrada('ppm debe ser un número');
    a.push('--ppm', String(v['ppm']));
  }
  if (v['huerfanaTrasS'] !== undefined) a.push('--huerfana-tras-s', String(comprobar.natural(v['huerfanaTrasS'], 'huerfanaTrasS')));
  if (v['plazoMs'] !== undefined) comprobar.plazo(v['plazoMs']);
  if (v['arranqueMs'] !== undefined) comprobar.plazo(v['arranqueMs'], 'arranqueMs');
  if (v['reconectar'] !== undefined) comprobar.booleano(v['reconectar'], 'reconectar');
  if (v['alEnviar'] !== undefined && typeof v['alEnviar'] !== 'function') throw new ErrorDeEntrada('alEnviar debe ser una función');
  if (v['entorno'] !== undefined) {
    const e = comprobar.objeto(v['entorno'], 'entorno');
    for (const [k, x] of Object.entries(e)) comprobar.texto(x, `entorno.${k}`, { vacio: true });
  }
  // Last: it takes every remaining argument.
  if (v['relanzar'] !== undefined) {
    const r = v['relanzar'];
    if (!Array.isArray(r) || r.length === 0) throw new ErrorDeEntrada('relanzar debe ser una lista con el programa y sus argumentos');
    a.push('--relanzar', ...r.map((x, i) => comprobar.texto(x, `relanzar[${i}]`, { vacio: i > 0 })));
  }
  return a;
}

/** The last line of the folder's run log, without its time: the recorder's word on a failed start. */
async function ultimaLinea(carpeta: string): Promise<string> {
  try {
    const lineas = (await fs.readFile(join(carpeta, 'motor.log'), 'utf8')).trimEnd().split('\n');
    return (lineas.at(-1) ?? '').replace(/^\d+ /, '');
  } catch {
    return '';
  }
}

/**
 * Starts `kesp-captura grabar` and connects to it. The secret is 32 random bytes made here,
 * handed to the recorder in its environment only, and never logged or written anywhere.
 */
export async function grabar(opciones: OpcionesDeGrabar): Promise<Grabacion> {
  const argumentos = argumentosDeGrabar(opciones);
  const secreto = randomBytes(32).toString('base64url');
  const arranqueMs = opciones.arranqueMs ?? 10000;
  const proceso = spawn(opciones.binario, argumentos, {
    env: { ...process.env, ...opciones.entorno, KESPKESP_SECRETO: secreto },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let error = '';
  proceso.stderr?.setEncoding('utf8').on('data', (d: string) => (error += d).length > 65536 && (error = error.slice(-65536)));
  const salida = new Promise<{ estado: number | null; senal: NodeJS.Signals | null }>((r) =>
    proceso.once('exit', (estado, senal) => r({ estado, senal })),
  );
  const noArranca = new Promise<never>((_, rechazar) =>
    proceso.once('error', (e) => rechazar(new ErrorDeEntrada(`no se puede ejecutar ${opciones.binario}: ${e.message}`))),
  );
  noArranca.catch(() => {});

  const conexion: OpcionesDeConexion = { secreto };
  if (opciones.plazoMs !== undefined) conexion.plazoMs = opciones.plazoMs;
  if (opciones.reconectar !== undefined) conexion.reconectar = opciones.reconectar;
  if (opciones.alEnviar !== undefined) conexion.alEnviar = opciones.alEnviar;
  const g = new Grabacion(opciones.carpeta, conexion, proceso);

  // canal.json may be an earlier run's: wait for the one naming this process.
  const hasta = Date.now() + arranqueMs;
  let terminado: { estado: number | null; senal: NodeJS.Signals | null } | null = null;
  void salida.then((s) => (terminado = s));
  for (;;) {
    await Promise.race([new Promise((r) => setTimeout(r, 20)), noArranca]);
    if (terminado) {
      const t: { estado: number | null; senal: NodeJS.Signals | null } = terminado;
      const mensaje = error.trim().replace(/^kesp-captura: /, '') || (await ultimaLinea(opciones.carpeta));
      throw errorDeSalida(t.estado, t.senal, mensaje);
    }
    try {
      if ((await leerCanal(opciones.carpeta)).pid === proceso.pid) break;
    } catch {
      // not yet
    }
    if (Date.now() > hasta) {
      proceso.kill('SIGTERM');
      throw new ErrorDeKesp(`el grabador no abrió su canal en ${arranqueMs} ms`);
    }
  }
  try {
    await g.conectar();
  } catch (e) {
    proceso.kill('SIGTERM');
    throw e;
  }
  return g;
}
