// One running recording, steered over its control channel: the hello with the shared secret,
// typed commands matched to their replies by id, events as listeners and as async iterators,
// reconnection while the recorder lives, and "adios" on every orderly close.
import type { ChildProcess } from 'node:child_process';
import { EventEmitter } from 'node:events';
import { connect, type Socket } from 'node:net';
import { join } from 'node:path';

import { grabadorDe } from './canal.js';
import * as comprobar from './comprobar.js';
import { ColaDeEventos } from './eventos.js';
import { ErrorDeConexion, ErrorDeEntrada, ErrorDePlazo, ErrorDeSecreto, ErrorRechazada, ErrorSinGrabador } from './errores.js';
import { Lineas } from './lineas.js';
import type {
  Evento,
  EventoAviso,
  EventoFallo,
  Hueco,
  Instantanea,
  Medida,
  Peticion,
  PeticionSimular,
  TrozoAnunciado,
} from './protocolo.js';

/** A chunk announced by the event "trozo", with the path of its file. */
export type TrozoConRuta = TrozoAnunciado & { ruta: string };

/** How a recording ended: the process's exit status or signal (both null when only attached). */
export interface Fin {
  estado: number | null;
  senal: NodeJS.Signals | null;
}

/** Events of a `Grabacion`, as `on(name, listener)` takes them. */
export interface SucesosDeGrabacion {
  /** Every event of the recorder, whatever its name. */
  evento: [Evento];
  estado: [Instantanea];
  sellada: [Instantanea];
  medida: [Medida];
  trozo: [TrozoConRuta];
  parte: [number];
  hueco: [Hueco];
  aviso: [EventoAviso['datos']['tipo']];
  fallo: [EventoFallo['datos']];
  /** The connection was lost while the recorder may still run; a reconnection follows. */
  desconectada: [ErrorDeConexion];
  /** Connected again after a loss; the snapshot of that moment. */
  reconectada: [Instantanea];
  /** The recording ended (the process is gone, or the recorder behind the folder is). */
  terminada: [Fin];
}

export interface OpcionesDePeticion {
  /** Longest wait for this reply, in ms (default: the connection's `plazoMs`). */
  plazoMs?: number;
}

export interface OpcionesDeConexion {
  /** The secret the recorder was started with (KESPKESP_SECRETO), at least 16 bytes. */
  secreto: string;
  /** Longest wait for a reply, in ms; 10000 by default. */
  plazoMs?: number;
  /** Reconnect by itself after a lost connection while the recorder lives; true by default. */
  reconectar?: boolean;
  /** Called with every request line sent (never the hello, which holds the secret). */
  alEnviar?: (linea: string) => void;
}

interface Pendiente {
  orden: string;
  resolver: (v: Instantanea) => void;
  rechazar: (e: Error) => void;
  reloj: NodeJS.Timeout;
  hecho: Promise<unknown>; // settles with the request, either way
}

const ESPERA_ADIOS_MS = 2000;
const LIMITE_DE_COLA = 1000;

export class Grabacion extends EventEmitter<SucesosDeGrabacion> {
  /** The recording folder. */
  readonly carpeta: string;
  /** The recorder process, when this library started it. */
  readonly proceso: ChildProcess | null;
  /** Resolves when the recording has ended (see the event "terminada"). */
  readonly terminada: Promise<Fin>;
  /** The snapshot of the last successful reply or "estado"/"sellada" event. */
  ultimoEstado: Instantanea | null = null;
  /** Requests written so far (diagnostics). */
  enviadas = 0;

  #secreto: string;
  #plazoMs: number;
  #reconectar: boolean;
  #alEnviar: ((linea: string) => void) | undefined;
  #socket: Socket | null = null;
  #pendientes = new Map<string, Pendiente>();
  #siguienteId = 1;
  #cerrando = false;
  #acabando = false; // "parar" or "descartar" succeeded: the recorder is ending
  #fin: Fin | null = null;
  #alTerminar!: (f: Fin) => void;
  #conectada: Promise<void> = Promise.resolve();
  #colas = new Set<ColaDeEventos>();
  #retenidos: Evento[] | null = null;

  /** @internal Use `grabar` or `Grabacion.unirse`. */
  constructor(carpeta: string, opciones: OpcionesDeConexion, proceso: ChildProcess | null = null) {
    super();
    this.carpeta = carpeta;
    this.proceso = proceso;
    this.#secreto = opciones.secreto;
    this.#plazoMs = opciones.plazoMs ?? 10000;
    this.#reconectar = opciones.reconectar ?? true;
    this.#alEnviar = opciones.alEnviar;
    this.terminada = new Promise((r) => (this.#alTerminar = r));
    if (proceso) {
      proceso.once('exit', (estado, senal) => {
        // The connection closes with the process; let its close be seen first.
        setImmediate(() => this.#terminar({ estado, senal }));
      });
    }
  }

  /** Attaches to the recording running in `carpeta`, found through its canal.json. */
  static async unirse(carpeta: string, opciones: OpcionesDeConexion): Promise<Grabacion> {
    const g = new Grabacion(comprobar.texto(carpeta, 'carpeta'), comprobarConexion(opciones));
    await g.conectar();
    return g;
  }

  /** @internal Opens the connection: canal.json, the process check, the hello, a first "estado". */
  async conectar(): Promise<Instantanea> {
    const canal = await grabadorDe(this.carpeta);
    if (this.proceso && this.proceso.pid !== canal.pid)
      throw new ErrorSinGrabador(`canal.json es de otro proceso (${canal.pid}), no del grabador ${this.proceso.pid}`);
    const socket = await abrir(canal.puerto);
    this.#retenidos = [];
    this.#socket = socket;
    const lineas = new Lineas();
    socket.on('data', (d: Buffer) => {
      for (const l of lineas.agregar(d)) this.#recibir(l);
    });
    socket.on('error', () => {});
    socket.once('close', () => this.#perdida(socket));
    socket.write(JSON.stringify({ hola: this.#secreto }) + '\n');
    // The recorder answers nothing to the hello: the first reply proves it was admitted.
    let estado: Instantanea;
    try {
      estado = await this.#pedir({ orden: 'estado' }, this.#plazoMs);
    } catch (e) {
      socket.destroy();
      if (e instanceof ErrorDeConexion)
        throw new ErrorDeSecreto('el grabador cerró la conexión tras el saludo: el secreto no es el suyo');
      throw e;
    }
    // Events held for the first shell (chunks and a gap a resumption left) came before that reply:
    // deliver them once the caller has had a turn to listen.
    const retenidos = this.#retenidos ?? [];
    this.#retenidos = null;
    setImmediate(() => retenidos.forEach((e) => this.#difundir(e)));
    return estado;
  }

  /** Is a connection open right now. */
  get conectada(): boolean {
    return this.#socket !== null && !this.#socket.destroyed;
  }

  // ---- commands

  estado(o?: OpcionesDePeticion) { return this.#orden({ orden: 'estado' }, o); }
  /** Pause: seals the open chunk; frames are measured but not stored. */
  pausar(o?: OpcionesDePeticion) { return this.#orden({ orden: 'pausar' }, o); }
  reanudar(o?: OpcionesDePeticion) { return this.#orden({ orden: 'reanudar' }, o); }
  /** Seal the open chunk and go on in a new part. */
  rotar(o?: OpcionesDePeticion) { return this.#orden({ orden: 'rotar' }, o); }
  /** Seal the recording for good; the recorder ends after the reply. */
  parar(o?: OpcionesDePeticion) { return this.#orden({ orden: 'parar' }, o); }
  /** Abandon the recording: nothing more is sealed; the recorder ends after the reply. */
  descartar(o?: OpcionesDePeticion) { return this.#orden({ orden: 'descartar' }, o); }
  /** Record this input device (null: the system's default). */
  elegirEntrada(id: string | null, o?: OpcionesDePeticion) {
    return this.#orden({ orden: 'elegirEntrada', id: comprobar.textoONulo(id, 'id') }, o);
  }
  /** Record the computer audio of this output device (null: the default). */
  elegirSalida(id: string | null, o?: OpcionesDePeticion) {
    return this.#orden({ orden: 'elegirSalida', id: comprobar.textoONulo(id, 'id') }, o);
  }
  /** Switch recording of the computer's own audio on or off. */
  audioDelEquipo(activo: boolean, o?: OpcionesDePeticion) {
    return this.#orden({ orden: 'audioDelEquipo', activo: comprobar.booleano(activo, 'activo') }, o);
  }
  silenciarMicrofono(silenciado: boolean, o?: OpcionesDePeticion) {
    return this.#orden({ orden: 'silenciarMicrofono', silenciado: comprobar.booleano(silenciado, 'silenciado') }, o);
  }
  /** Leave the sound of process `pid` (and its children) out of the computer audio. */
  excluir(pid: number, o?: OpcionesDePeticion) {
    return this.#orden({ orden: 'excluir', pid: comprobar.natural(pid, 'pid', 0xffffffff) }, o);
  }
  /** Test aid of the simulated sources: cut a source for `cortarMs`, deliver late by `tardeMs`. */
  simular(s: Omit<PeticionSimular, 'orden' | 'id'>, o?: OpcionesDePeticion) {
    const v = comprobar.objeto(s, 'simular');
    comprobar.claves(v, 'simular', ['cortarMs', 'tardeMs', 'fuente']);
    const p: PeticionSimular = { orden: 'simular' };
    if (v['cortarMs'] !== undefined) p.cortarMs = comprobar.natural(v['cortarMs'], 'cortarMs');
    if (v['tardeMs'] !== undefined) p.tardeMs = comprobar.natural(v['tardeMs'], 'tardeMs');
    if (v['fuente'] !== undefined) {
      if (v['fuente'] !== 'micro' && v['fuente'] !== 'sistema' && v['fuente'] !== 'ambas')
        throw new ErrorDeEntrada('fuente debe ser "micro", "sistema" o "ambas"');
      p.fuente = v['fuente'];
    }
    return this.#orden(p, o);
  }

  // ---- events

  /** The events from now on, as an async iterator; ends when the recording ends or is closed. */
  eventos(opciones: { limite?: number } = {}): AsyncIterableIterator<Evento> {
    const limite = opciones.limite === undefined ? LIMITE_DE_COLA : comprobar.natural(opciones.limite, 'limite');
    const c = new ColaDeEventos(Math.max(1, limite), (x) => this.#colas.delete(x));
    if (this.#fin || this.#cerrando) c.cerrar();
    else this.#colas.add(c);
    return c;
  }

  /**
   * Says "adios" and closes the connection, so the recorder does not take the shell for gone.
   * The recording goes on (until "parar", or its orphan timeout).
   */
  async cerrar(): Promise<void> {
    if (this.#cerrando) return;
    this.#cerrando = true;
    const s = this.#socket;
    if (s && !s.destroyed) {
      const cerrado = new Promise<void>((r) => s.once('close', () => r()));
      s.end(JSON.stringify({ orden: 'adios' }) + '\n');
      const reloj = setTimeout(() => s.destroy(), ESPERA_ADIOS_MS);
      await cerrado;
      clearTimeout(reloj);
    }
    this.#rechazarTodo(new ErrorDeConexion('conexión cerrada'));
    for (const c of [...this.#colas]) c.cerrar();
  }

  // ---- inside

  async #orden(p: Peticion, o?: OpcionesDePeticion): Promise<Instantanea> {
    const plazoMs = o === undefined ? this.#plazoMs : comprobarPeticion(o, this.#plazoMs);
    return this.#pedir(p, plazoMs);
  }

  async #pedir(p: Peticion, plazoMs: number): Promise<Instantanea> {
    if (this.#fin) throw new ErrorDeConexion('la grabación terminó');
    if (this.#cerrando) throw new ErrorDeConexion('conexión cerrada');
    if (!this.conectada) await conPlazo(this.#conectada, plazoMs, p.orden);
    const s = this.#socket;
    if (!s || s.destroyed) throw new ErrorDeConexion('sin conexión con el grabador');
    // The device commands carry the device as their id: one of each device at a time.
    const elegir = p.orden === 'elegirEntrada' || p.orden === 'elegirSalida';
    const id = elegir ? (p as { id?: unknown }).id ?? null : this.#siguienteId++;
    const clave = JSON.stringify(id);
    for (let antes = this.#pendientes.get(clave); antes; antes = this.#pendientes.get(clave)) await antes.hecho;
    const peticion = elegir ? p : { ...p, id };
    const linea = JSON.stringify(peticion);
    let pendiente!: Pendiente;
    const respuesta = new Promise<Instantanea>((resolver, rechazar) => {
      const reloj = setTimeout(() => {
        if (this.#pendientes.get(clave) === pendiente) this.#pendientes.delete(clave);
        rechazar(new ErrorDePlazo(p.orden, plazoMs));
      }, plazoMs);
      pendiente = { orden: p.orden, resolver, rechazar, reloj, hecho: Promise.resolve() };
    });
    pendiente.hecho = respuesta.then(
      () => undefined,
      () => undefined,
    );
    this.#pendientes.set(clave, pendiente);
    this.enviadas++;
    this.#alEnviar?.(linea);
    s.write(linea + '\n');
    return respuesta;
  }

  #recibir(linea: string): void {
    let v: unknown;
    try {
      v = JSON.parse(linea);
    } catch {
      return;
    }
    if (typeof v !== 'object' || v === null) return;
    const o = v as Record<string, unknown>;
    if (typeof o['evento'] === 'string') {
      if (this.#retenidos) this.#retenidos.push(o as unknown as Evento);
      else this.#difundir(o as unknown as Evento);
      return;
    }
    const clave = JSON.stringify(o['id'] ?? null);
    const p = this.#pendientes.get(clave);
    if (!p) return;
    this.#pendientes.delete(clave);
    clearTimeout(p.reloj);
    if (o['ok'] === true) {
      const datos = o['datos'] as Instantanea;
      this.ultimoEstado = datos;
      if ((p.orden === 'parar' || p.orden === 'descartar')) this.#acabando = true;
      p.resolver(datos);
    } else {
      p.rechazar(new ErrorRechazada(p.orden, typeof o['error'] === 'string' ? o['error'] : JSON.stringify(o['error'])));
    }
  }

  #difundir(e: Evento): void {
    this.emit('evento', e);
    switch (e.evento) {
      case 'estado':
      case 'sellada':
        this.ultimoEstado = e.datos;
        this.emit(e.evento, e.datos);
        break;
      case 'medida':
        this.emit('medida', e.datos);
        break;
      case 'trozo': {
        const ruta = join(this.carpeta, `p${e.datos.parte}`, `${e.datos.indice}-${e.datos.capturadoEnMs}.webm`);
        this.emit('trozo', { ...e.datos, ruta });
        break;
      }
      case 'parte':
        this.emit('parte', e.datos.parte);
        break;
      case 'hueco':
        this.emit('hueco', e.datos);
        break;
      case 'aviso':
        this.emit('aviso', e.datos.tipo);
        break;
      case 'fallo':
        this.emit('fallo', e.datos);
        break;
    }
    for (const c of this.#colas) c.poner(e);
  }

  #rechazarTodo(e: Error): void {
    for (const p of this.#pendientes.values()) {
      clearTimeout(p.reloj);
      p.rechazar(e);
    }
    this.#pendientes.clear();
  }

  #perdida(socket: Socket): void {
    if (this.#socket !== socket) return;
    this.#socket = null;
    this.#rechazarTodo(new ErrorDeConexion('se perdió la conexión con el grabador'));
    if (this.#cerrando || this.#fin) return;
    if (this.#retenidos) return; // still in the hello: conectar() reports it
    if (!this.#reconectar || this.#acabando) {
      if (!this.proceso) this.#terminar({ estado: null, senal: null });
      return;
    }
    this.emit('desconectada', new ErrorDeConexion('se perdió la conexión con el grabador'));
    this.#conectada = this.#volver();
  }

  // Reconnects while the recorder lives: a short pause between attempts, growing to 1 s.
  async #volver(): Promise<void> {
    for (let pausa = 50; !this.#fin && !this.#cerrando; pausa = Math.min(pausa * 2, 1000)) {
      await new Promise((r) => setTimeout(r, pausa));
      if (this.#fin || this.#cerrando) return;
      if (this.proceso && this.proceso.exitCode !== null) return;
      try {
        const estado = await this.conectar();
        this.emit('reconectada', estado);
        return;
      } catch (e) {
        if (e instanceof ErrorSinGrabador || e instanceof ErrorDeSecreto) {
          if (!this.proceso) this.#terminar({ estado: null, senal: null });
          return;
        }
      }
    }
  }

  #terminar(f: Fin): void {
    if (this.#fin) return;
    this.#fin = f;
    this.#socket?.destroy();
    this.#rechazarTodo(new ErrorDeConexion('la grabación terminó'));
    for (const c of [...this.#colas]) c.cerrar();
    this.emit('terminada', f);
    this.#alTerminar(f);
  }

  /** Keeps the secret out of console.log and util.inspect. */
  [Symbol.for('nodejs.util.inspect.custom')](): string {
    return `Grabacion { carpeta: ${JSON.stringify(this.carpeta)}, conectada: ${this.conectada}, pid: ${this.proceso?.pid ?? 'ajeno'} }`;
  }
  toJSON(): object {
    return { carpeta: this.carpeta, conectada: this.conectada };
  }
}

function abrir(puerto: number): Promise<Socket> {
  return new Promise((resolver, rechazar) => {
    const s = connect({ host: '127.0.0.1', port: puerto, noDelay: true });
    s.once('connect', () => {
      s.removeAllListeners('error');
      resolver(s);
    });
    s.once('error', (e) => rechazar(new ErrorDeConexion(`no se puede conectar con 127.0.0.1:${puerto}: ${e.message}`)));
  });
}

function conPlazo(p: Promise<void>, ms: number, orden: string): Promise<void> {
  return new Promise((resolver, rechazar) => {
    const reloj = setTimeout(() => rechazar(new ErrorDePlazo(orden, ms)), ms);
    p.then(
      () => (clearTimeout(reloj), resolver()),
      (e) => (clearTimeout(reloj), rechazar(e)),
    );
  });
}

export function comprobarConexion(o: unknown): OpcionesDeConexion {
  const v = comprobar.objeto(o, 'opciones');
  comprobar.claves(v, 'opciones', ['secreto', 'plazoMs', 'reconectar', 'alEnviar']);
  const r: OpcionesDeConexion = { secreto: comprobar.texto(v['secreto'], 'secreto') };
  if (Buffer.byteLength(r.secreto) < 16) throw new ErrorDeEntrada('secreto debe tener al menos 16 bytes');
  if (v['plazoMs'] !== undefined) r.plazoMs = comprobar.plazo(v['plazoMs']);
  if (v['reconectar'] !== undefined) r.reconectar = comprobar.booleano(v['reconectar'], 'reconectar');
  if (v['alEnviar'] !== undefined) {
    if (typeof v['alEnviar'] !== 'function') throw new ErrorDeEntrada('alEnviar debe ser una función');
    r.alEnviar = v['alEnviar'] as (l: string) => void;
  }
  return r;
}

function comprobarPeticion(o: unknown, porOmision: number): number {
  const v = comprobar.objeto(o, 'opciones');
  comprobar.claves(v, 'opciones', ['plazoMs']);
  return v['plazoMs'] === undefined ? porOmision : comprobar.plazo(v['plazoMs']);
}
