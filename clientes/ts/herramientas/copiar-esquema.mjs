// The package carries the protocol's schema, copied from the repository's single source.
import { copyFileSync } from 'node:fs';
copyFileSync(new URL('../../../docs/protocolo.schema.json', import.meta.url), new URL('../protocolo.schema.json', import.meta.url));
