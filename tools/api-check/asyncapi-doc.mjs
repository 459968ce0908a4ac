// What the AsyncAPI checks share: the parsed MQTT API document, its schemas compiled with ajv,
// and the rules of its `x-replay` extension (docs/asyncapi.yaml, info).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { need } from './packages.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const defaultDocument = path.resolve(here, '../../docs/asyncapi.yaml');

const self = () => path.basename(process.argv[1]);

// Parses the document: { document, diagnostics, Severity }.
export async function parse(file) {
  const { Parser, DiagnosticSeverity } = await need('@asyncapi/parser');
  const out = await new Parser().parse(fs.readFileSync(file, 'utf8'), { source: file });
  return { ...out, Severity: DiagnosticSeverity };
}

// The parsed document; a document with errors ends the process (asyncapi-check.mjs says why).
export async function parseOrExit(file) {
  const { document, diagnostics, Severity } = await parse(file);
  const errors = diagnostics.filter((d) => d.severity === Severity.Error);
  if (!document || errors.length) {
    for (const d of errors) console.error(`${file}: ${d.code}: ${d.message} (${(d.path || []).join('.')})`);
    console.error(`${self()}: ${file} does not parse`);
    process.exit(1);
  }
  return document;
}

// A schema of the document as plain JSON Schema: the parser's own annotations (x-parser-*) left out.
export function plainSchema(model) {
  if (!model) return undefined;
  const strip = (v) => {
    if (Array.isArray(v)) return v.map(strip);
    if (v === null || typeof v !== 'object') return v;
    return Object.fromEntries(Object.entries(v).filter(([k]) => !k.startsWith('x-parser-')).map(([k, x]) => [k, strip(x)]));
  };
  return strip(model.json());
}

// ajv for the document's schemas (JSON Schema draft-07, as AsyncAPI 3.0's schema objects): strict,
// so a misspelt keyword is an error instead of a constraint silently missing.
export async function makeValidator() {
  const { default: Ajv } = await need('ajv');
  const ajv = new Ajv({ allErrors: true, strict: true, strictTypes: false, strictTuples: false, strictRequired: false });
  const cache = new Map();
  // validate(schemaModel, value, what) → list of finding texts (empty: valid).
  return (model, value, what) => {
    const schema = plainSchema(model);
    if (!schema) return [];
    const key = JSON.stringify(schema);
    if (!cache.has(key)) {
      try {
        cache.set(key, ajv.compile(schema));
      } catch (e) {
        cache.set(key, e);
      }
    }
    const check = cache.get(key);
    if (check instanceof Error) return [`${what}: its schema does not compile: ${check.message}`];
    if (check(value)) return [];
    // A value that fits none of a list of forms (anyOf/oneOf: the error texts) is one finding,
    // not one per form.
    const alternatives = check.errors.filter((e) => e.keyword === 'anyOf' || e.keyword === 'oneOf').map((e) => e.instancePath);
    const inAlternative = (e) => /\/(anyOf|oneOf)\//.test(e.schemaPath) && alternatives.some((p) => e.instancePath.startsWith(p));
    return check.errors
      .filter((e) => !inAlternative(e))
      .map((e) => {
        const at = `${what}${e.instancePath}`;
        if (e.keyword === 'anyOf' || e.keyword === 'oneOf') return `${at}: ${JSON.stringify(valueAt(value, e.instancePath))} ${e.message}`;
        return `${at} ${e.message}${e.params && Object.keys(e.params).length ? ` ${JSON.stringify(e.params)}` : ''}`;
      });
  };
}

function valueAt(value, pointer) {
  return pointer.split('/').slice(1).reduce((v, p) => (v == null ? v : v[p.replace(/~1/g, '/').replace(/~0/g, '~')]), value);
}

export const outcomes = ['none', 'answer', 'results', 'pc-login-poll'];
export const placeholderNames = ['uid', 'encryptedPassword'];

// The `x-replay` entry of one example of a message ({} when there is none).
export function replayOf(message, exampleName) {
  const all = message.json()['x-replay'] || {};
  return all[exampleName] || {};
}

// A message by its `name` among the messages of the given operations' channels and replies.
export function messageNamed(document, name) {
  return document.messages().all().find((m) => m.name() === name);
}

// The example of a message by its name.
export function exampleNamed(message, name) {
  return message.examples().all().find((e) => e.name() === name);
}

// Sets the value at a JSON pointer ("/payload/userId") in an object of {payload, headers}.
export function setPointer(target, pointer, value) {
  const parts = pointer.split('/').slice(1).map((p) => p.replace(/~1/g, '/').replace(/~0/g, '~'));
  let at = target;
  for (const p of parts.slice(0, -1)) {
    if (at === null || typeof at !== 'object' || !(p in at)) return false;
    at = at[p];
  }
  const last = parts[parts.length - 1];
  if (at === null || typeof at !== 'object' || !(last in at)) return false;
  at[last] = value;
  return true;
}
