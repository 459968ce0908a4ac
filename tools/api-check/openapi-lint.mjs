// Lints the HTTP API's OpenAPI document with Redocly CLI (pinned in package.json) and the rules of
// redocly.yaml beside this script. `redocly lint` itself fails on errors only; this check fails on
// anything left: an error, a warning, or a problem hidden by an ignore file.
//
//   node openapi-lint.mjs [DOCUMENT]      (default: src/api/openapi.json of this checkout)
//
// Prints one line per problem (file:line:col severity rule message), then the count per rule.
// Exit status 0 when the document is clean, 1 otherwise.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const doc = path.resolve(process.argv[2] ?? path.join(here, '..', '..', 'src', 'api', 'openapi.json'));
const cli = path.join(here, 'node_modules', '@redocly', 'cli', 'bin', 'cli.js');
if (!fs.existsSync(cli)) {
  console.error(`openapi-lint: ${cli} is missing: run scripts/bootstrap (npm ci in tools/api-check)`);
  process.exit(1);
}

const run = spawnSync(
  process.execPath,
  [cli, 'lint', '--config', path.join(here, 'redocly.yaml'), '--format', 'json', '--max-problems', '1000', doc],
  // No telemetry and no update check: the check runs offline and says nothing about the project.
  { encoding: 'utf8', env: { ...process.env, REDOCLY_TELEMETRY: 'off', REDOCLY_SUPPRESS_UPDATE_NOTICE: 'true' } },
);
let report;
try {
  report = JSON.parse(run.stdout);
} catch {
  console.error(`openapi-lint: redocly lint gave no report (exit ${run.status}):\n${run.stderr}${run.stdout}`);
  process.exit(1);
}

const perRule = new Map();
for (const p of report.problems) {
  const at = p.location?.[0];
  const where = at ? `${path.relative(process.cwd(), doc)}:${at.start?.line ?? '?'}:${at.start?.col ?? '?'}` : doc;
  console.log(`${where} ${p.severity} ${p.ruleId} ${p.message}${at?.pointer ? ` (${at.pointer})` : ''}`);
  perRule.set(p.ruleId, (perRule.get(p.ruleId) ?? 0) + 1);
}
for (const [rule, n] of [...perRule].sort()) console.log(`  ${rule}: ${n}`);
const { errors, warnings, ignored } = report.totals;
console.log(`openapi-lint: ${errors} errors, ${warnings} warnings, ${ignored} ignored (redocly ${report.version})`);
process.exit(errors + warnings + ignored > 0 ? 1 : 0);
