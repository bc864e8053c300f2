// Generated from docs/protocolo.schema.json by herramientas/generar-tipos.mjs: do not edit.
/* eslint-disable */

/**
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "u32".
 */
export type U32 = number
/**
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "u64".
 */
export type U64 = number
/**
 * A part number: the first part is 1.
 * 
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "parte".
 */
export type Parte = number
/**
 * State of a recording: recording (or ready to), paused by the shell, or finished.
 * 
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "EstadoDelDiario".
 */
export type EstadoDelDiario = ("Recording" | "Paused" | "Sealed")
/**
 * What an audio source is doing.
 * 
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "EstadoDeFuente".
 */
export type EstadoDeFuente = ("parada" | "capturando" | "reconectando" | "sinPermiso" | "noDisponible" | "requierePermiso")
/**
 * Whether this machine can record the computer's own audio at all.
 * 
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "Disponibilidad".
 */
export type Disponibilidad = ("disponible" | "requierePermiso" | "noDisponible")
/**
 * Why audio is missing: paron (the recorder stood still), suspension (the machine slept), disco (the disk was full), motor (no recorder ran), huerfana (resumed into a new part after being left alone).
 * 
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "MotivoDeHueco".
 */
export type MotivoDeHueco = ("paron" | "suspension" | "disco" | "motor" | "huerfana")
/**
 * An event, sent to every connection.
 * 
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "Evento".
 */
export type Evento = (EventoEstado | EventoSellada | EventoMedida | EventoTrozo | EventoParte | EventoHueco | EventoAviso | EventoFallo)
/**
 * A request's id, echoed in its reply (null when the request had none). For elegirEntrada and elegirSalida it is also the device.
 * 
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "Id".
 */
export type Id = unknown
/**
 * The reply to one request, sent only to the connection that asked.
 * 
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "Respuesta".
 */
export type Respuesta = (RespuestaBien | RespuestaMal)
/**
 * Any line the recorder sends on the control channel.
 * 
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "LineaDelGrabador".
 */
export type LineaDelGrabador = (Evento | Respuesta)
/**
 * A line a client sends after its hello.
 * 
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "Peticion".
 */
export type Peticion = (PeticionSinArgumentos | PeticionElegir | PeticionAudioDelEquipo | PeticionSilenciarMicrofono | PeticionExcluir | PeticionSimular | Despedida)

/**
 * Everything kesp-captura reads from or writes for a shell: the control channel's requests, replies and events, the status snapshot, the one-shot commands' outputs, canal.json and the journal captura.json. Each definition is validated by the recorder's process tests against what the program really sends and writes.
 */
export interface KespCapturaProtocol {
[k: string]: unknown | undefined
}
/**
 * A gap: audio missing at a position of the recording's timeline.
 * 
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "Hueco".
 */
export interface Hueco {
id: string
/**
 * Audio recorded before the gap, all parts together, in ms.
 */
posicionMs: number
/**
 * Length of the missing audio in ms.
 */
duracionMs: number
motivo: MotivoDeHueco
}
/**
 * A sealed chunk: the file p{parte}/{indice}-{capturadoEnMs}.webm of the recording folder.
 * 
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "Trozo".
 */
export interface Trozo {
parte: Parte
indice: U32
/**
 * Wall-clock ms since the epoch at which the chunk was opened.
 */
capturadoEnMs: number
/**
 * Audio length of the chunk in ms (frames x 20).
 */
ms: number
/**
 * Size of the chunk file.
 */
bytes: number
}
/**
 * Body of the event trozo: the chunk, and all sealed audio of the recording so far.
 * 
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "TrozoAnunciado".
 */
export interface TrozoAnunciado {
parte: Parte
indice: U32
capturadoEnMs: U64
ms: U64
bytes: U64
selladoMs: U64
}
/**
 * The status snapshot: reply data of every successful command, body of the events estado and sellada.
 * 
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "Instantanea".
 */
export interface Instantanea {
audioDelEquipo: {
activo: boolean
altavoces: (boolean | null)
disponibilidad: Disponibilidad
estado: EstadoDeFuente
salida: (string | null)
}
capturadoMs: U64
entrada: (string | null)
estado: EstadoDelDiario
huecos: Hueco[]
indice: U32
meetingId: string
microfono: {
estado: EstadoDeFuente
silenciado: boolean
}
parte: Parte
pid: U32
recursos: (null | {
cpuMs: U64
memoriaPrivada: U64
})
retenidoMs: U64
selladoMs: U64
version: string
}
/**
 * Body of the event medida, ten a second while audio is produced: peak levels in dBFS (floor -120, null when not finite).
 * 
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "Medida".
 */
export interface Medida {
dbfs: (number | null)
microDbfs: (number | null)
/**
 * Only while the computer audio is recorded.
 */
sistemaDbfs?: (number | null)
/**
 * Every microphone frame was delivered and exact zeros.
 */
cero: boolean
/**
 * No microphone frame was delivered.
 */
microVacio: boolean
microSilenciado: boolean
capturadoMs: U64
}
/**
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "EventoEstado".
 */
export interface EventoEstado {
datos: Instantanea
evento: "estado"
}
/**
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "EventoSellada".
 */
export interface EventoSellada {
datos: Instantanea
evento: "sellada"
}
/**
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "EventoMedida".
 */
export interface EventoMedida {
datos: Medida
evento: "medida"
}
/**
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "EventoTrozo".
 */
export interface EventoTrozo {
datos: TrozoAnunciado
evento: "trozo"
}
/**
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "EventoParte".
 */
export interface EventoParte {
datos: {
parte: Parte
}
evento: "parte"
}
/**
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "EventoHueco".
 */
export interface EventoHueco {
datos: Hueco
evento: "hueco"
}
/**
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "EventoAviso".
 */
export interface EventoAviso {
datos: {
tipo: ("entrada" | "salida" | "sistemaSinSonido" | "permisoAudioDelEquipo" | "disco")
}
evento: "aviso"
}
/**
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "EventoFallo".
 */
export interface EventoFallo {
datos: {
codigo: "DISCO"
detalle: string
}
evento: "fallo"
}
/**
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "RespuestaBien".
 */
export interface RespuestaBien {
datos: Instantanea
id: Id
ok: true
}
/**
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "RespuestaMal".
 */
export interface RespuestaMal {
error: string
id: Id
ok: false
}
/**
 * The first line of a connection: the shared secret given to the recorder in KESPKESP_SECRETO.
 * 
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "Saludo".
 */
export interface Saludo {
hola: string
}
/**
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "PeticionSinArgumentos".
 */
export interface PeticionSinArgumentos {
orden: ("estado" | "pausar" | "reanudar" | "rotar" | "parar" | "descartar")
id?: Id
}
/**
 * Choose the input or output device: the device is the id (null or absent: the default; for elegirSalida also "predeterminada").
 * 
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "PeticionElegir".
 */
export interface PeticionElegir {
orden: ("elegirEntrada" | "elegirSalida")
id?: (string | null)
}
/**
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "PeticionAudioDelEquipo".
 */
export interface PeticionAudioDelEquipo {
orden: "audioDelEquipo"
id?: Id
activo: boolean
}
/**
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "PeticionSilenciarMicrofono".
 */
export interface PeticionSilenciarMicrofono {
orden: "silenciarMicrofono"
id?: Id
silenciado: boolean
}
/**
 * Leave this process's own sound out of the computer audio.
 * 
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "PeticionExcluir".
 */
export interface PeticionExcluir {
orden: "excluir"
id?: Id
pid: U32
}
/**
 * Test aid of the simulated sources: cut a source for cortarMs, then deliver late by tardeMs.
 * 
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "PeticionSimular".
 */
export interface PeticionSimular {
orden: "simular"
id?: Id
cortarMs?: U64
tardeMs?: U64
fuente?: ("micro" | "sistema" | "ambas")
}
/**
 * Goodbye: the recorder closes the connection and does not take the shell for gone.
 * 
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "Despedida".
 */
export interface Despedida {
orden: "adios"
}
/**
 * canal.json of a recording folder: the recorder's process and the port of its control channel on 127.0.0.1. It outlives the process.
 * 
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "Canal".
 */
export interface Canal {
pid: U32
puerto: number
}
/**
 * The journal captura.json: where the recording stands on disk.
 * 
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "Diario".
 */
export interface Diario {
version: U32
meetingId: string
estado: EstadoDelDiario
parte: Parte
/**
 * Chunks already sealed in the current part.
 */
indice: number
tramasDeLaParte: U64
/**
 * 20 ms frames in all sealed chunks.
 */
tramas: number
inicioMs: U64
ultimaSenalMs: U64
audioDelEquipo: boolean
entradaId: (string | null)
huecos: Hueco[]
/**
 * Sealed by the orphan timeout: no shell came back.
 */
huerfana: boolean
salidaId: (string | null)
microSilenciado: boolean
}
/**
 * Output of kesp-captura capacidades.
 * 
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "Capacidades".
 */
export interface Capacidades {
audioDelEquipo: Disponibilidad
captura: true
mimeType: "audio/webm;codecs=opus"
version: string
}
/**
 * Output of kesp-captura permisos.
 * 
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "Permisos".
 */
export interface Permisos {
microfono: "granted"
}
/**
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "Dispositivo".
 */
export interface Dispositivo {
id: string
nombre: string
predeterminado: boolean
}
/**
 * Output of kesp-captura dispositivos: the default device of each list comes first.
 * 
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "Dispositivos".
 */
export interface Dispositivos {
audioDelEquipoPorOmision: "todo"
entradas: Dispositivo[]
salidas: Dispositivo[]
}
/**
 * Output of kesp-captura sellar: the chunks this run sealed, and where the recording ends.
 * 
 * This interface was referenced by `KespCapturaProtocol`'s JSON-Schema
 * via the `definition` "InformeDeSellado".
 */
export interface InformeDeSellado {
trozos: Trozo[]
capturadoMs: U64
parte: Parte
huecos: Hueco[]
}
