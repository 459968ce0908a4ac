// The pinned npm packages of this folder, loaded with a clear failure when scripts/bootstrap has
// not installed them (`npm ci` here): without them a check cannot run, which is a failure, not a
// pass.
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export async function need(name) {
  try {
    return await import(name);
  } catch (e) {
    if (e.code !== 'ERR_MODULE_NOT_FOUND') throw e;
    console.error(`${path.basename(process.argv[1])}: ${name} is not installed in ${path.join(here, 'node_modules')}: run scripts/bootstrap`);
    process.exit(1);
  }
}
