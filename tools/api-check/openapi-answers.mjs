// Validates the HTTP answers the end-to-end tests received against the OpenAPI document.
// The tests' HTTP client appends every answer to DIR/<pid>.jsonl when VASK_HTTP_RECORD_DIR=DIR is
// set, one JSON line {"method","target","status","contentType","body"} per answer.
//
//   node openapi-answers.mjs [--document FILE] DIR
//
// Each answer is matched to a documented operation by its method (HEAD as GET) and its path (the
// query string stripped; "{name}" matches one path segment). A JSON answer (application/json) is
// then checked against the document: its status must be listed for the operation with a JSON
// body, and the body must validate against that body's schema (ajv, with the document's own
// `required` and `additionalProperties`). Skipped and counted: answers that are not JSON (the
// router's plain-text 404/405, the limiter's 429, /health's "ok"), answers from paths the document
// does not describe (fake peers, the metrics listener, /openapi.json) and bodiless HEAD answers
// (whose status is still checked).
//
// Prints one line per finding (method, target, status, what is wrong), then
// "N answers validated, N skipped, N findings". Exit status 1 on a finding, and when nothing at all
// was recorded (the recording is not wired); 77 (skipped) in that last case when the local
// services are not required (VASK_TEST_REQUIRE_SERVICES unset), since the end-to-end tests then
// skip themselves.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { need } from './packages.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const { default: Ajv } = await need('ajv');
const { default: addFormats } = await need('ajv-formats');

const args = process.argv.slice(2);
let documentPath = path.join(here, '..', '..', 'src', 'api', 'openapi.json');
if (args[0] === '--document') {
  documentPath = args[1];
  args.splice(0, 2);
}
if (args.length !== 1) {
  console.error('usage: node openapi-answers.mjs [--document FILE] DIR');
  process.exit(2);
}
const recordDir = args[0];
const doc = JSON.parse(fs.readFileSync(documentPath, 'utf8'));

// --- OpenAPI 3.0 schema objects to JSON Schema (draft-07, as ajv reads it) ---

const SCHEMA_PREFIX = '#/components/schemas/';
const COMPONENTS_ID = 'openapi-components';

// Converts one schema object: `nullable` becomes a "null" type (and a null enum value), the
// OpenAPI-only annotations (`example`, `xml`, `externalDocs`, `discriminator`) are dropped,
// boolean `exclusiveMinimum`/`exclusiveMaximum` take their JSON Schema form, and component
// references point into the compiled components. Anything else stays as written, so that ajv's
// strict mode refuses a keyword it does not know instead of ignoring it.
function toJSONSchema(s, where) {
  if (typeof s !== 'object' || s === null || Array.isArray(s)) throw new Error(`${where}: not a schema object`);
  if ('$ref' in s) {
    if (!s.$ref.startsWith(SCHEMA_PREFIX)) throw new Error(`${where}: unsupported $ref ${s.$ref}`);
    return { $ref: `${COMPONENTS_ID}#/definitions/${s.$ref.slice(SCHEMA_PREFIX.length)}` };
  }
  const out = {};
  for (const [k, v] of Object.entries(s)) {
    switch (k) {
      case 'example':
      case 'xml':
      case 'externalDocs':
      case 'discriminator':
      case 'nullable':
        break;
      case 'properties':
        out.properties = Object.fromEntries(
          Object.entries(v).map(([name, p]) => [name, toJSONSchema(p, `${where}/properties/${name}`)]),
        );
        break;
      case 'items':
      case 'not':
        out[k] = toJSONSchema(v, `${where}/${k}`);
        break;
      case 'additionalProperties':
        out[k] = typeof v === 'boolean' ? v : toJSONSchema(v, `${where}/${k}`);
        break;
      case 'allOf':
      case 'anyOf':
      case 'oneOf':
        out[k] = v.map((p, i) => toJSONSchema(p, `${where}/${k}/${i}`));
        break;
      case 'exclusiveMinimum':
      case 'exclusiveMaximum':
        if (v === true) out[k] = s[k === 'exclusiveMinimum' ? 'minimum' : 'maximum'];
        else if (v !== false) out[k] = v;
        break;
      default:
        out[k] = v;
    }
  }
  if (out.exclusiveMinimum !== undefined && s.exclusiveMinimum === true) delete out.minimum;
  if (out.exclusiveMaximum !== undefined && s.exclusiveMaximum === true) delete out.maximum;
  if (s.nullable === true) {
    if (out.type !== undefined) out.type = [...new Set([...[out.type].flat(), 'null'])];
    if (out.enum !== undefined && !out.enum.includes(null)) out.enum = [...out.enum, null];
  }
  return out;
}

// strict: an unknown keyword, a `required` member missing from `properties` or an ambiguous type
// in the document is an error here, not a silently weaker check.
const ajv = new Ajv({ strict: true, allErrors: true, allowUnionTypes: true });
addFormats(ajv);
ajv.addSchema({
  $id: COMPONENTS_ID,
  definitions: Object.fromEntries(
    Object.entries(doc.components?.schemas ?? {}).map(([name, s]) => [name, toJSONSchema(s, SCHEMA_PREFIX + name)]),
  ),
});

// --- Operations ---

function resolve(obj) {
  // Responses may be references to components.responses.
  while (obj && typeof obj.$ref === 'string') {
    const parts = obj.$ref.replace(/^#\//, '').split('/').map((p) => p.replace(/~1/g, '/').replace(/~0/g, '~'));
    obj = parts.reduce((o, p) => o?.[p], doc);
    if (obj === undefined) throw new Error(`unresolvable reference ${parts.join('/')}`);
  }
  return obj;
}

const escapeRegExp = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const paths = Object.entries(doc.paths ?? {}).map(([template, item]) => ({
  template,
  item,
  re: new RegExp(`^${template.split(/(\{[^}]+\})/).map((p) => (p.startsWith('{') ? '[^/]+' : escapeRegExp(p))).join('')}$`),
}));

// One validator per documented JSON body ("get /v1/pc/login/{ulid}/confirm 200"), all compiled
// up front: a schema ajv cannot use fails the check even when no answer reached it.
const METHODS = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];
const validators = new Map();
for (const { template, item } of paths) {
  for (const [method, op] of Object.entries(item).filter(([m]) => METHODS.includes(m))) {
    for (const [status, response] of Object.entries(op.responses ?? {})) {
      const key = `${method} ${template} ${status}`;
      try {
        const schema = resolve(response).content?.['application/json']?.schema;
        if (schema) validators.set(key, ajv.compile(toJSONSchema(schema, key)));
      } catch (e) {
        console.error(`openapi-answers: the schema of ${key} cannot be used: ${e.message}`);
        process.exit(1);
      }
    }
  }
}

// --- The records ---

let files;
try {
  files = fs.readdirSync(recordDir).filter((f) => f.endsWith('.jsonl'));
} catch (e) {
  console.error(`openapi-answers: cannot read ${recordDir}: ${e.message}`);
  process.exit(1);
}

let validated = 0;
let findings = 0;
const skipped = new Map(); // reason -> count
const covered = new Map(); // "METHOD template" -> Set of statuses validated
const skip = (why) => skipped.set(why, (skipped.get(why) ?? 0) + 1);
const short = (s) => (s.length > 160 ? `${s.slice(0, 157)}...` : s);
function finding(rec, what) {
  findings++;
  console.log(`FINDING ${rec.method} ${short(String(rec.target))} ${rec.status}: ${what}`);
}

function check(rec) {
  const pathOnly = String(rec.target).split('?')[0];
  const p = paths.find((c) => c.re.test(pathOnly));
  if (!p) return skip('paths the document does not describe');
  const mediaType = String(rec.contentType ?? '').split(';')[0].trim().toLowerCase();
  if (mediaType !== 'application/json') return skip('answers that are not JSON');

  const head = rec.method === 'HEAD';
  const method = head ? 'get' : String(rec.method).toLowerCase();
  const op = METHODS.includes(method) ? p.item[method] : undefined;
  if (!op) return finding(rec, `JSON answer to a method that ${p.template} does not document`);
  const status = String(rec.status);
  const listedAs = [status, `${status[0]}XX`, 'default'].find((k) => op.responses?.[k]);
  if (!listedAs) return finding(rec, `status ${status} is not documented for ${method.toUpperCase()} ${p.template}`);
  const json = resolve(op.responses[listedAs]).content?.['application/json'];
  if (!json) {
    return finding(rec, `status ${status} of ${method.toUpperCase()} ${p.template} is documented without a JSON body`);
  }
  if (head) return skip('HEAD answers (no body; status checked)');

  let body;
  try {
    body = JSON.parse(rec.body);
  } catch (e) {
    return finding(rec, `body is not JSON (${e.message}): ${short(JSON.stringify(rec.body))}`);
  }
  if (!json.schema) return finding(rec, `status ${status} of ${method.toUpperCase()} ${p.template} has no schema`);
  const validate = validators.get(`${method} ${p.template} ${listedAs}`);
  validated++;
  const key = `${method.toUpperCase()} ${p.template}`;
  if (!covered.has(key)) covered.set(key, new Set());
  covered.get(key).add(status);
  if (!validate(body)) {
    const errors = validate.errors.map(
      (e) => `${e.instancePath || '/'} ${e.message}${e.params?.additionalProperty ? ` (${e.params.additionalProperty})` : ''}`,
    );
    finding(rec, `${errors.join('; ')}: ${short(JSON.stringify(body))}`);
  }
}

let records = 0;
for (const f of files.sort()) {
  const lines = fs.readFileSync(path.join(recordDir, f), 'utf8').split('\n');
  lines.forEach((line, i) => {
    if (!line.trim()) return;
    records++;
    let rec;
    try {
      rec = JSON.parse(line);
    } catch (e) {
      findings++;
      console.log(`FINDING ${f}:${i + 1}: unreadable record (${e.message})`);
      return;
    }
    check(rec);
  });
}

for (const [key, statuses] of [...covered].sort()) console.log(`  ${key}: ${[...statuses].sort().join(' ')}`);
for (const [why, n] of skipped) console.log(`  skipped ${n}: ${why}`);
const skippedTotal = [...skipped.values()].reduce((a, b) => a + b, 0);
console.log(`${validated} answers validated, ${skippedTotal} skipped, ${findings} findings`);
if (findings > 0) process.exit(1);
if (records === 0) {
  const why = `no HTTP answer was recorded in ${recordDir}: did the end-to-end tests run with VASK_HTTP_RECORD_DIR set?`;
  if (process.env.VASK_TEST_REQUIRE_SERVICES === '1') {
    console.error(`openapi-answers: ${why}`);
    process.exit(1);
  }
  console.error(`openapi-answers: skipped, ${why}`);
  process.exit(77);
}
