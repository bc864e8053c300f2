// Every failure the library reports is one of these classes, so a shell can tell them apart
// with instanceof instead of reading messages.

/** Base of every error of this library. */
export class ErrorDeKesp extends Error {
  override name = 'ErrorDeKesp';
}

/** A public function was given a bad argument: nothing was sent, nothing was started. */
export class ErrorDeEntrada extends ErrorDeKesp {
  override name = 'ErrorDeEntrada';
}

/** The recorder answered a command with "ok": false; `error` is its text, unchanged. */
export class ErrorRechazada extends ErrorDeKesp {
  override name = 'ErrorRechazada';
  constructor(
    readonly orden: string,
    readonly error: string,
  ) {
    super(`${orden}: ${error}`);
  }
}

/** No reply within the request's time limit. The command may still take effect. */
export class ErrorDePlazo extends ErrorDeKesp {
  override name = 'ErrorDePlazo';
  constructor(
    readonly orden: string,
    readonly plazoMs: number,
  ) {
    super(`${orden}: sin respuesta en ${plazoMs} ms`);
  }
}

/** The connection was lost (or closed) before the reply came. The command may have taken effect. */
export class ErrorDeConexion extends ErrorDeKesp {
  override name = 'ErrorDeConexion';
}

/** The recorder closed the connection right after the hello: the secret is not its secret. */
export class ErrorDeSecreto extends ErrorDeConexion {
  override name = 'ErrorDeSecreto';
}

/** No recorder behind the folder: no canal.json, or the process it names is gone or is not ours. */
export class ErrorSinGrabador extends ErrorDeKesp {
  override name = 'ErrorSinGrabador';
}

/**
 * The recorder process ended with a failure status: 2 usage or environment error
 * (`ErrorDeUso`), 3 another process holds the folder (`ErrorCarpetaOcupada`), 4 start-up or
 * write failure (`ErrorDeGrabacion`). `mensaje` is the recorder's own text: its standard error
 * line, or the last line of the folder's run log.
 */
export class ErrorDeSalida extends ErrorDeKesp {
  override name = 'ErrorDeSalida';
  constructor(
    readonly estado: number | null,
    readonly senal: NodeJS.Signals | null,
    readonly mensaje: string,
  ) {
    super(mensaje || (senal ? `terminó por ${senal}` : `salió con ${estado}`));
  }
}
export class ErrorDeUso extends ErrorDeSalida {
  override name = 'ErrorDeUso';
}
export class ErrorCarpetaOcupada extends ErrorDeSalida {
  override name = 'ErrorCarpetaOcupada';
}
export class ErrorDeGrabacion extends ErrorDeSalida {
  override name = 'ErrorDeGrabacion';
}

/** The error class for an exit status of the recorder. */
export function errorDeSalida(estado: number | null, senal: NodeJS.Signals | null, mensaje: string): ErrorDeSalida {
  switch (estado) {
    case 2:
      return new ErrorDeUso(estado, senal, mensaje);
    case 3:
      return new ErrorCarpetaOcupada(estado, senal, mensaje || 'otro proceso tiene la carpeta');
    case 4:
      return new ErrorDeGrabacion(estado, senal, mensaje);
    default:
      return new ErrorDeSalida(estado, senal, mensaje);
  }
}
