// A bounded queue of events behind an async iterator: a consumer that falls behind loses the
// oldest levels first (they are superseded ten times a second), never the connection's pace.
import type { Evento } from './protocolo.js';

export class ColaDeEventos implements AsyncIterableIterator<Evento> {
  #cola: Evento[] = [];
  #esperando: ((r: IteratorResult<Evento>) => void) | null = null;
  #cerrada = false;

  constructor(
    private readonly limite: number,
    private readonly alCerrar: (c: ColaDeEventos) => void,
  ) {}

  poner(e: Evento): void {
    if (this.#cerrada) return;
    if (this.#esperando) {
      const r = this.#esperando;
      this.#esperando = null;
      r({ value: e, done: false });
      return;
    }
    this.#cola.push(e);
    if (this.#cola.length > this.limite) {
      const i = this.#cola.findIndex((x) => x.evento === 'medida');
      this.#cola.splice(i >= 0 ? i : 0, 1);
    }
  }

  cerrar(): void {
    if (this.#cerrada) return;
    this.#cerrada = true;
    this.alCerrar(this);
    if (this.#esperando) {
      const r = this.#esperando;
      this.#esperando = null;
      r({ value: undefined, done: true });
    }
  }

  next(): Promise<IteratorResult<Evento>> {
    const e = this.#cola.shift();
    if (e) return Promise.resolve({ value: e, done: false });
    if (this.#cerrada) return Promise.resolve({ value: undefined, done: true });
    return new Promise((r) => (this.#esperando = r));
  }

  return(): Promise<IteratorResult<Evento>> {
    this.#cola = [];
    this.cerrar();
    return Promise.resolve({ value: undefined, done: true });
  }

  [Symbol.asyncIterator](): AsyncIterableIterator<Evento> {
    return this;
  }
}
