// kesp-captura for Node shells: start, steer and recover recordings.
export { grabar, argumentosDeGrabar, type OpcionesDeGrabar } from './lanzar.js';
export {
  Grabacion,
  type Fin,
  type OpcionesDeConexion,
  type OpcionesDePeticion,
  type SucesosDeGrabacion,
  type TrozoConRuta,
} from './grabacion.js';
export { capacidades, dispositivos, permisos, sellar } from './unavez.js';
export {
  claveDeTrozo,
  examinarCarpeta,
  leerDiario,
  SeguidorDeTrozos,
  trozosDeCarpeta,
  type Accion,
  type EstadoDeCarpeta,
  type Situacion,
  type TrozoEnCarpeta,
} from './carpeta.js';
export { comprobarGrabador, leerCanal } from './canal.js';
export * from './errores.js';
export type * from './protocolo.js';
