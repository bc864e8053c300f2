// Checks of the arguments of public functions: a bad one is an ErrorDeEntrada before anything
// is sent or started.
import { ErrorDeEntrada } from './errores.js';

export function texto(valor: unknown, nombre: string, { vacio = false } = {}): string {
  if (typeof valor !== 'string') throw new ErrorDeEntrada(`${nombre} debe ser un texto`);
  if (!vacio && valor.length === 0) throw new ErrorDeEntrada(`${nombre} no puede estar vacío`);
  if (valor.includes('\0')) throw new ErrorDeEntrada(`${nombre} no puede contener el carácter nulo`);
  return valor;
}

export function textoONulo(valor: unknown, nombre: string): string | null {
  return valor === null ? null : texto(valor, nombre, { vacio: true });
}

export function booleano(valor: unknown, nombre: string): boolean {
  if (typeof valor !== 'boolean') throw new ErrorDeEntrada(`${nombre} debe ser true o false`);
  return valor;
}

export function natural(valor: unknown, nombre: string, maximo = Number.MAX_SAFE_INTEGER): number {
  if (typeof valor !== 'number' || !Number.isInteger(valor) || valor < 0 || valor > maximo)
    throw new ErrorDeEntrada(`${nombre} debe ser un entero entre 0 y ${maximo}`);
  return valor;
}

export function plazo(valor: unknown, nombre = 'plazoMs'): number {
  if (typeof valor !== 'number' || !Number.isFinite(valor) || valor <= 0 || valor > 2 ** 31 - 1)
    throw new ErrorDeEntrada(`${nombre} debe ser un número de milisegundos mayor que 0`);
  return valor;
}

export function objeto(valor: unknown, nombre: string): Record<string, unknown> {
  if (typeof valor !== 'object' || valor === null || Array.isArray(valor))
    throw new ErrorDeEntrada(`${nombre} debe ser un objeto`);
  return valor as Record<string, unknown>;
}

/** Only the keys in `permitidas`: a misspelt option is an error, not silently ignored. */
export function claves(valor: Record<string, unknown>, nombre: string, permitidas: readonly string[]): void {
  for (const k of Object.keys(valor))
    if (!permitidas.includes(k)) throw new ErrorDeEntrada(`${nombre}: opción desconocida «${k}»`);
}
