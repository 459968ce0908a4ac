// Validates the MQTT API document (docs/asyncapi.yaml) with the AsyncAPI project's own parser
// (@asyncapi/parser: the AsyncAPI 3.0 JSON Schema, the MQTT binding schemas and the Spectral
// rules), then checks what that parser leaves out for AsyncAPI 3.0:
//   - every example against its message's payload and headers schemas (ajv);
//   - the `x-replay` entries (docs/asyncapi.yaml, info: Examples): they name existing examples,
//     every example a device sends says what follows it, and the answers it names exist;
//   - every request channel names the shared subscription the service makes for it
//     ("$share/prod/" + its address with each parameter as "+").
//
//   node asyncapi-check.mjs [DOCUMENT]      default: docs/asyncapi.yaml of this repository
//
// Prints one line per finding ("file:line:column severity code: message (path)" for the
// parser's); errors fail the check (exit status 1), the parser's warnings, information and hints
// are printed only.
import path from 'node:path';

import { defaultDocument, exampleNamed, makeValidator, messageNamed, outcomes, parse, placeholderNames, replayOf, setPointer } from './asyncapi-doc.mjs';

const file = path.resolve(process.argv[2] || defaultDocument);
const shown = path.relative(process.cwd(), file) || file;

const { document, diagnostics, Severity } = await parse(file);
const names = { [Severity.Error]: 'error', [Severity.Warning]: 'warning', [Severity.Information]: 'info', [Severity.Hint]: 'hint' };
let errors = 0;
for (const d of diagnostics) {
  const at = d.range ? `${d.range.start.line + 1}:${d.range.start.character + 1}` : '1:1';
  const where = d.path && d.path.length ? ` (${d.path.join('.')})` : '';
  console.log(`${shown}:${at} ${names[d.severity] || d.severity} ${d.code}: ${d.message}${where}`);
  if (d.severity === Severity.Error) errors++;
}
function finding(code, message) {
  console.log(`${shown} error ${code}: ${message}`);
  errors++;
}

if (document) {
  const validate = await makeValidator();

  // Examples against their schemas.
  for (const message of document.messages().all()) {
    for (const example of message.examples().all()) {
      const what = `${message.name()} example ${example.name()}`;
      for (const f of validate(message.payload(), example.payload(), `${what} payload`)) finding('example-schema', f);
      if (example.hasHeaders() && !message.hasHeaders()) finding('example-schema', `${what} has headers, its message none`);
      for (const f of validate(message.headers(), example.headers() ?? {}, `${what} headers`)) finding('example-schema', f);
    }
    // `x-replay` names only examples of its own message.
    for (const name of Object.keys(message.json()['x-replay'] || {})) {
      if (!exampleNamed(message, name)) finding('x-replay', `${message.name()}: x-replay names no example "${name}"`);
    }
  }

  for (const operation of document.operations().filterBySend()) {
    const replies = operation.reply()?.messages().all() ?? [];
    for (const message of operation.messages().all()) {
      for (const example of message.examples().all()) {
        const what = `${message.name()} example ${example.name()}`;
        const replay = replayOf(message, example.name());
        if (!outcomes.includes(replay.outcome)) {
          finding('x-replay', `${what}: outcome ${JSON.stringify(replay.outcome)} is none of ${outcomes.join(', ')}`);
          continue;
        }
        if (replay.outcome === 'answer' || replay.outcome === 'results') {
          // A direct answer is one of the reply's messages; results come on the reply's channel.
          const answer = messageNamed(document, replay.message);
          const onReply = replay.outcome === 'answer'
            ? replies.some((m) => m.name() === replay.message)
            : operation.reply()?.channel()?.messages().all().some((m) => m.name() === replay.message);
          if (!answer || !onReply) finding('x-replay', `${what}: "${replay.message}" is not a message of the operation's reply`);
          else if (!exampleNamed(answer, replay.example)) finding('x-replay', `${what}: ${replay.message} has no example "${replay.example}"`);
        }
        for (const [pointer, name] of Object.entries(replay.placeholders || {})) {
          if (!placeholderNames.includes(name)) finding('x-replay', `${what}: placeholder ${pointer} is "${name}", none of ${placeholderNames.join(', ')}`);
          if (!setPointer({ payload: structuredClone(example.payload()), headers: structuredClone(example.headers()) }, pointer, name)) {
            finding('x-replay', `${what}: placeholder ${pointer} points at nothing in the example`);
          }
        }
      }
    }
  }

  // The service subscribes to each request channel in the share group of its run mode.
  for (const channel of document.channels().all()) {
    const declared = channel.json()['x-service-subscription'];
    if (channel.operations().filterBySend().length === 0) {
      if (declared !== undefined) finding('x-service-subscription', `channel ${channel.id()} is not one a device sends on`);
      continue;
    }
    const want = `$share/prod/${channel.address().replace(/\{[^}]+\}/g, '+')}`;
    if (declared !== want) finding('x-service-subscription', `channel ${channel.id()} declares ${JSON.stringify(declared)}, its address gives "${want}"`);
  }
}

console.log(`asyncapi-check: ${shown}: ${diagnostics.length} parser diagnostics, ${errors} errors`);
process.exit(errors ? 1 : 0);
