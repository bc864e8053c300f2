// Splits a byte stream into lines of UTF-8 text (the control channel's framing).
export class Lineas {
  #pendiente: Buffer = Buffer.alloc(0);

  /** The whole lines in `datos` and what came before it, without their "\n". */
  agregar(datos: Buffer): string[] {
    let todo = this.#pendiente.length > 0 ? Buffer.concat([this.#pendiente, datos]) : datos;
    const lineas: string[] = [];
    for (let fin = todo.indexOf(0x0a); fin >= 0; fin = todo.indexOf(0x0a)) {
      lineas.push(todo.subarray(0, fin).toString('utf8'));
      todo = todo.subarray(fin + 1);
    }
    this.#pendiente = Buffer.from(todo);
    return lineas;
  }
}
