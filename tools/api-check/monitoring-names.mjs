// Checks that the alerting rules and the Grafana dashboard ask only for what the service exports:
// every metric name they select is a family of the /metrics exposition (a histogram's _bucket,
// _sum and _count name their family), every label name of their matchers and by/without/on
// clauses is on those series, every label value they match exactly is one the series have, and
// rate()/increase() never take a gauge. Names that Prometheus itself makes (`up`, the target
// labels `instance` and `job`) and the rules' own recording rules are not the service's.
//
//   node monitoring-names.mjs --rules R.yml --dashboard D.json --server BIN --root REPO
//       starts BIN with metrics.address set (the local services from the environment that
//       scripts/test exports), answers one API request so that the request counters have series,
//       scrapes /metrics and stops it
//   node monitoring-names.mjs --rules R.yml --dashboard D.json --url http://127.0.0.1:9464/metrics
//       checks against a running service
//
// Prints one line per finding; exit status 0 when there is none, 1 otherwise, 77 (skipped) when
// the local services are missing and not required (VASK_TEST_REQUIRE_SERVICES unset).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { freePort, missingServices, writeServerConfig } from './local-services.mjs';
import { need } from './packages.mjs';
import { analyse, expressionsOf } from './promql.mjs';

const PROMETHEUS_SERIES = new Set(['up']); // written by Prometheus for each target
const TARGET_LABELS = new Set(['instance', 'job']); // added by Prometheus to every series
const RANGE_FUNCTIONS = new Set(['rate', 'irate', 'increase']);
const SUFFIXES = ['_bucket', '_sum', '_count'];

// The text exposition: the type of each family and, by sample name, the label values its samples
// carry. A family without samples is listed with no labels (`empty`).
export function parseExposition(text) {
  const types = new Map();
  const series = new Map();
  const entry = (name, family) => {
    if (!series.has(name)) series.set(name, { family, labels: new Map(), empty: true });
    return series.get(name);
  };
  for (const line of text.split('\n')) {
    let m;
    if ((m = /^# TYPE (\S+) (\S+)$/.exec(line))) {
      types.set(m[1], m[2]);
      continue;
    }
    if (!line.trim() || line.startsWith('#')) continue;
    if (!(m = /^([A-Za-z_:][A-Za-z0-9_:]*)(\{(.*)\})? (\S+)( \S+)?$/.exec(line))) {
      throw new Error(`exposition: cannot read the line: ${line}`);
    }
    const name = m[1];
    const stem = SUFFIXES.find((s) => name.endsWith(s) && types.has(name.slice(0, -s.length)));
    const family = types.has(name) ? name : stem ? name.slice(0, -stem.length) : null;
    if (!family) throw new Error(`exposition: ${name} has no # TYPE line`);
    const e = entry(name, family);
    e.empty = false;
    const labelRe = /([A-Za-z_][A-Za-z0-9_]*)="((?:[^"\\]|\\.)*)"\s*,?/y;
    const body = m[3] ?? '';
    labelRe.lastIndex = 0;
    while (labelRe.lastIndex < body.length) {
      const l = labelRe.exec(body);
      if (!l) throw new Error(`exposition: cannot read the labels of: ${line}`);
      const value = l[2].replace(/\\(.)/g, (_, c) => (c === 'n' ? '\n' : c));
      if (!e.labels.has(l[1])) e.labels.set(l[1], new Set());
      e.labels.get(l[1]).add(value);
    }
  }
  // Families that have no sample yet are still known by name.
  for (const [family, type] of types) {
    if (type === 'histogram' || type === 'summary') {
      for (const s of type === 'histogram' ? SUFFIXES : ['_sum', '_count']) entry(family + s, family);
    } else {
      entry(family, family);
    }
  }
  return { types, series };
}

// A pattern that is only literal alternatives ("optimized|failed"): its values; else null.
function literalAlternatives(pattern) {
  return /^[A-Za-z0-9_ /-]+(\|[A-Za-z0-9_ /-]+)*$/.test(pattern) ? pattern.split('|') : null;
}

// The findings of the expressions ({where, expr, label}) against a parsed exposition.
export function namesFindings(exposition, expressions, recorded = new Set()) {
  const { types, series } = exposition;
  const findings = [];
  for (const { where, expr, label } of expressions) {
    let parsed = { selectors: [], groupings: [] };
    if (expr) {
      try {
        parsed = analyse(expr);
      } catch (err) {
        findings.push(`${where}: cannot read the expression: ${err.message}`);
        continue;
      }
    }
    const found = []; // the service's series this expression selects
    for (const s of parsed.selectors) {
      if (recorded.has(s.name)) continue;
      if (PROMETHEUS_SERIES.has(s.name)) {
        for (const m of s.matchers) {
          if (!TARGET_LABELS.has(m.label)) findings.push(`${where}: label ${m.label} is not on ${s.name}`);
        }
        continue;
      }
      const e = series.get(s.name);
      if (!e) {
        const what = types.get(s.name) === 'histogram'
          ? `a histogram: select ${s.name}_bucket, _sum or _count`
          : 'not exported by the service';
        findings.push(`${where}: unknown metric ${s.name} (${what})`);
        continue;
      }
      found.push(e);
      const inner = s.calls[s.calls.length - 1]?.name;
      if (RANGE_FUNCTIONS.has(inner) && types.get(e.family) === 'gauge') {
        findings.push(`${where}: ${inner}(${s.name}) takes a gauge`);
      }
      for (const m of s.matchers) {
        if (TARGET_LABELS.has(m.label)) continue;
        if (e.empty) {
          findings.push(`${where}: ${s.name} has no series to check label ${m.label} against`);
          continue;
        }
        const values = e.labels.get(m.label);
        if (!values) {
          findings.push(`${where}: label ${m.label} is not on ${s.name} (it has: ${[...e.labels.keys()].join(', ') || 'none'})`);
          continue;
        }
        const wanted = m.op === '=' ? [m.value] : m.op === '=~' ? literalAlternatives(m.value) : null;
        for (const v of wanted ?? []) {
          if (!values.has(v)) findings.push(`${where}: no series ${s.name}{${m.label}="${v}"} (values: ${[...values].join(', ')})`);
        }
      }
    }
    // Grouping labels and a variable's label: on one of the series the expression selects.
    const groupLabels = parsed.groupings.flatMap((g) => g.labels.map((l) => [l, `${g.clause} (${l})`]));
    if (label) groupLabels.push([label, `label ${label}`]);
    for (const [l, what] of groupLabels) {
      if (TARGET_LABELS.has(l) || !found.length) continue;
      if (found.every((e) => e.empty)) {
        findings.push(`${where}: ${what}: no series to check it against`);
      } else if (!found.some((e) => e.labels.has(l))) {
        findings.push(`${where}: ${what}: no selected series has label ${l}`);
      }
    }
  }
  return [...new Set(findings)];
}

// --- the command line ----------------------------------------------------------------------------

function option(name, required = true) {
  const i = process.argv.indexOf(`--${name}`);
  if (i < 0 || i + 1 >= process.argv.length) {
    if (!required) return null;
    console.error(`monitoring-names: --${name} is required`);
    process.exit(2);
  }
  return process.argv[i + 1];
}

function skipOrFail(why) {
  if (process.env.VASK_TEST_REQUIRE_SERVICES) {
    console.error(`monitoring-names: ${why}`);
    process.exit(1);
  }
  console.error(`monitoring-names: skipped, ${why}`);
  process.exit(77);
}

// Starts the server on the local services, makes one API request, scrapes /metrics, stops it.
async function scrapeStartedServer(serverBin, root) {
  const env = process.env;
  const missing = missingServices(env);
  if (missing.length) skipOrFail(`the local services' variables are missing (${missing.join(', ')}): run through scripts/test`);

  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vask-monitoring-names-'));
  const [apiPort, metricsPort] = [await freePort(), await freePort()];
  fs.mkdirSync(path.join(work, 'config'));
  const set = [`http.address=127.0.0.1:${apiPort}`, `metrics.address=127.0.0.1:${metricsPort}`];
  if (env.VASK_ARK_BASE_URL) set.push(`ark.baseURL=${env.VASK_ARK_BASE_URL}`, `ark.apiKey=${env.VASK_ARK_API_KEY}`);
  await writeServerConfig(root, path.join(work, 'config/prod.yaml'), set, env);

  const outFile = path.join(work, 'server.out');
  const out = fs.openSync(outFile, 'a');
  const server = spawn(serverBin, [], { cwd: work, stdio: ['ignore', out, out] });
  fs.closeSync(out);
  let spawnError;
  server.on('error', (e) => (spawnError = e));
  const metricsURL = `http://127.0.0.1:${metricsPort}`;
  try {
    // Ready: the broker connected and PostgreSQL answering, so every dependency's series is real.
    const end = Date.now() + 60_000;
    for (;;) {
      if (spawnError) throw new Error(`${serverBin}: ${spawnError.message}`);
      if (server.exitCode !== null) throw new Error(`the server exited with status ${server.exitCode}`);
      const status = await fetch(`${metricsURL}/ready`).then((r) => r.status, () => 0);
      if (status === 200) break;
      if (Date.now() > end) throw new Error(`/ready did not answer 200 within 60 s (last: ${status || 'no answer'})`);
      await new Promise((r) => setTimeout(r, 100));
    }
    // One answer, so that the request counters (written only for codes seen) have series.
    const health = await fetch(`http://127.0.0.1:${apiPort}/health`);
    if (!health.ok) throw new Error(`GET /health answered ${health.status}`);
    const res = await fetch(`${metricsURL}/metrics`);
    if (!res.ok) throw new Error(`GET /metrics answered ${res.status}`);
    return await res.text();
  } catch (err) {
    console.log(`monitoring-names: ${err.message}; the server's output:`);
    console.log(fs.readFileSync(outFile, 'utf8'));
    process.exitCode = 1;
    return null;
  } finally {
    if (!spawnError && server.exitCode === null) {
      server.kill('SIGTERM');
      await new Promise((r) => server.once('exit', r));
    }
    // The server's output was printed on a failure: nothing in the directory is needed after.
    if (!env.VASK_KEEP_TEST_DIRS) fs.rmSync(work, { recursive: true, force: true });
  }
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const rulesFile = option('rules');
  const dashboardFile = option('dashboard');
  const url = option('url', false);
  const { default: YAML } = await need('yaml');
  const rules = YAML.parse(fs.readFileSync(rulesFile, 'utf8'));
  const dashboard = JSON.parse(fs.readFileSync(dashboardFile, 'utf8'));
  const text = url
    ? await (await fetch(url)).text()
    : await scrapeStartedServer(path.resolve(option('server')), path.resolve(option('root')));
  if (text === null) process.exit(1);
  const { expressions, recorded } = expressionsOf({ rules, dashboard });
  const exposition = parseExposition(text);
  const findings = namesFindings(exposition, expressions, recorded);
  for (const f of findings) console.log(f);
  console.log(`monitoring-names: ${expressions.length} expressions against ${exposition.types.size} families, `
    + `${findings.length} findings`);
  process.exit(findings.length ? 1 : 0);
}
