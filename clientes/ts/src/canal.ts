// Finding a running recorder through its folder's canal.json, and making sure the process it
// names is a recorder of this user before the secret goes to its port: canal.json outlives its
// recorder, and the port may since belong to any other program.
import { execFile } from 'node:child_process';
import { constants, promises as fs } from 'node:fs';
import { basename, join } from 'node:path';
import { promisify } from 'node:util';

import { ErrorSinGrabador } from './errores.js';
import type { Canal } from './protocolo.js';

export const ARCHIVO_CANAL = 'canal.json';
const PROGRAMA = 'kesp-captura';

/** Reads canal.json: only a regular file, never through a link, without waiting on a pipe. */
export async function leerCanal(carpeta: string): Promise<Canal> {
  const ruta = join(carpeta, ARCHIVO_CANAL);
  let archivo: fs.FileHandle;
  try {
    archivo = await fs.open(ruta, constants.O_RDONLY | constants.O_NOFOLLOW | constants.O_NONBLOCK);
  } catch (e) {
    const codigo = (e as NodeJS.ErrnoException).code;
    throw new ErrorSinGrabador(
      codigo === 'ENOENT' ? `no hay ${ARCHIVO_CANAL} en ${carpeta} (¿está grabando?)` : `${ruta}: ${(e as Error).message}`,
    );
  }
  try {
    if (!(await archivo.stat()).isFile()) throw new ErrorSinGrabador(`${ruta} no es un archivo normal`);
    const { buffer, bytesRead } = await archivo.read(Buffer.alloc(4096), 0, 4096, 0);
    let v: unknown;
    try {
      v = JSON.parse(buffer.subarray(0, bytesRead).toString('utf8'));
    } catch {
      throw new ErrorSinGrabador(`${ruta} no es JSON`);
    }
    const o = (typeof v === 'object' && v !== null ? v : {}) as Record<string, unknown>;
    const puerto = o['puerto'];
    const pid = o['pid'];
    if (typeof puerto !== 'number' || !Number.isInteger(puerto) || puerto < 1 || puerto > 65535)
      throw new ErrorSinGrabador(`${ruta} no dice en qué puerto escucha el grabador`);
    if (typeof pid !== 'number' || !Number.isInteger(pid) || pid < 1 || pid > 0xffffffff)
      throw new ErrorSinGrabador(`${ruta} no dice qué proceso graba`);
    return { pid, puerto };
  } finally {
    await archivo.close();
  }
}

interface Proceso {
  programa: string;
  usuario: number;
}

async function proceso(pid: number): Promise<Proceso | null> {
  if (process.platform === 'linux') {
    const dir = `/proc/${pid}`;
    try {
      const [info, exe] = await Promise.all([fs.stat(dir), fs.readlink(`${dir}/exe`)]);
      return { programa: exe.replace(/ \(deleted\)$/, ''), usuario: info.uid };
    } catch (e) {
      if ((e as NodeJS.ErrnoException).code === 'ENOENT') return null;
      throw e;
    }
  }
  // Elsewhere (macOS) the system's ps tells the same: user id and executable.
  try {
    const { stdout } = await promisify(execFile)('ps', ['-o', 'uid=,comm=', '-p', String(pid)]);
    const m = /^\s*(\d+)\s+(.+?)\s*$/.exec(stdout);
    return m ? { usuario: Number(m[1]), programa: m[2] ?? '' } : null;
  } catch (e) {
    if ((e as { code?: unknown }).code === 1) return null;  // ps: no such process
    throw e;
  }
}

/** Whether the secret may go to `canal`'s port: its process lives, is this user's and is a recorder. */
export async function comprobarGrabador(canal: Canal): Promise<void> {
  let p: Proceso | null;
  try {
    p = await proceso(canal.pid);
  } catch (e) {
    throw new ErrorSinGrabador(`no se puede saber qué es el proceso ${canal.pid} de ${ARCHIVO_CANAL}: ${(e as Error).message}`);
  }
  if (!p) throw new ErrorSinGrabador(`el grabador de ${ARCHIVO_CANAL} (pid ${canal.pid}) ya no está: la grabación terminó`);
  const yo = process.geteuid?.();
  if (yo !== undefined && p.usuario !== yo)
    throw new ErrorSinGrabador(`el proceso ${canal.pid} de ${ARCHIVO_CANAL} es de otro usuario: no se le manda el secreto`);
  if (basename(p.programa) !== PROGRAMA)
    throw new ErrorSinGrabador(`el proceso ${canal.pid} de ${ARCHIVO_CANAL} no es el grabador sino ${p.programa}: la grabación terminó`);
}

/** canal.json of a live recorder, checked; ErrorSinGrabador otherwise. */
export async function grabadorDe(carpeta: string): Promise<Canal> {
  const canal = await leerCanal(carpeta);
  await comprobarGrabador(canal);
  return canal;
}
