// Checks the monitoring files without a service: the Grafana dashboard has the structure Grafana
// needs to import it (panels with ids, grid positions, the ${datasource} variable, targets with
// expressions; rows that keep their panels beside them), and the PromQL of the dashboard and of
// the alerting rules reads and uses its functions the right way:
//   - rate(), irate() and increase() take counters (names ending _total, _bucket, _count, _sum);
//   - histogram_quantile() takes the rate of _bucket series, and every aggregation in between
//     keeps `le`;
//   - a _bucket series is used only under histogram_quantile();
//   - on the dashboard, every vask_ series is filtered by instance=~"$instance" and every range
//     is [$__rate_interval] (the only range that stays right at every zoom level).
// With --promtool, Prometheus's own parser reads every dashboard expression too (Grafana's
// variables replaced by values of their kind), through `promtool check rules` on a file of
// recording rules made of them.
//
//   node monitoring-check.mjs --dashboard vask-server.dashboard.json --rules vask-server.rules.yml [--promtool promtool]
//
// Prints one line per finding; exit status 1 when there is any, 2 on a usage error.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { need } from './packages.mjs';
import { analyse, expressionsOf, tokenize } from './promql.mjs';

const COUNTER = /_(total|bucket|count|sum)$/;
const RANGE_FUNCTIONS = new Set(['rate', 'irate', 'increase']);
const AGGREGATIONS = new Set(['sum', 'min', 'max', 'avg', 'group', 'count', 'topk', 'bottomk', 'quantile', 'stddev', 'stdvar']);

// The findings ("where: what") of a dashboard and a rules document, both already parsed.
export function checkMonitoring(dashboard, rules) {
  const findings = [];
  const finding = (where, what) => findings.push(`${where}: ${what}`);

  // The dashboard's structure.
  const D = 'dashboard';
  const isInt = (v) => Number.isInteger(v);
  for (const [key, test, want] of [
    ['title', (v) => typeof v === 'string' && v.length > 0, 'a title'],
    ['uid', (v) => typeof v === 'string' && /^[A-Za-z0-9_-]{1,40}$/.test(v), 'a uid of up to 40 letters, digits, - or _'],
    ['schemaVersion', isInt, 'a schemaVersion'],
    ['panels', Array.isArray, 'a panels list'],
    ['templating', (v) => Array.isArray(v?.list), 'a templating list'],
  ]) {
    if (!test(dashboard[key])) finding(D, `${key}: want ${want}`);
  }
  const variables = new Map((dashboard.templating?.list ?? []).map((v) => [v.name, v]));
  const dsVar = variables.get('datasource');
  if (!dsVar || dsVar.type !== 'datasource' || dsVar.query !== 'prometheus') {
    finding(D, 'want a variable "datasource" of type datasource for Prometheus');
  }
  const instanceVar = variables.get('instance');
  if (!instanceVar || instanceVar.type !== 'query' || instanceVar.datasource?.uid !== '${datasource}') {
    finding(D, 'want a query variable "instance" on ${datasource}');
  } else if (!/label_values\(.*,\s*instance\s*\)/.test(instanceVar.definition ?? instanceVar.query?.query ?? instanceVar.query)) {
    finding(D, 'variable instance: want label_values(<metric>, instance)');
  }

  const ids = new Set();
  const top = dashboard.panels ?? [];
  if (top.length && top[0].type !== 'row') finding(D, 'the first panel is not a row: panels go in rows');
  const boxes = [];
  const checkPanel = (p, nestedIn) => {
    const where = `${D}: panel ${p.id} "${p.title ?? ''}"`;
    if (!isInt(p.id) || p.id <= 0) finding(where, 'id: want a positive integer');
    else if (ids.has(p.id)) finding(where, 'id used by another panel');
    ids.add(p.id);
    if (typeof p.type !== 'string' || !p.type) finding(where, 'type missing');
    if (typeof p.title !== 'string' || !p.title) finding(where, 'title missing');
    const g = p.gridPos;
    if (!g || ![g.x, g.y, g.w, g.h].every(isInt) || g.x < 0 || g.y < 0 || g.w < 1 || g.h < 1 || g.x + g.w > 24) {
      finding(where, `gridPos ${JSON.stringify(g)}: want integers x, y >= 0, w, h >= 1, x + w <= 24`);
    } else if (!nestedIn) {
      for (const b of boxes) {
        if (g.x < b.g.x + b.g.w && b.g.x < g.x + g.w && g.y < b.g.y + b.g.h && b.g.y < g.y + g.h) {
          finding(where, `overlaps panel ${b.id}`);
        }
      }
      boxes.push({ id: p.id, g });
    }
    if (p.type === 'row') {
      if (nestedIn) finding(where, 'a row inside a row');
      // An expanded row's panels follow it in the top-level list; panels kept inside it are lost.
      if (!p.collapsed && (p.panels ?? []).length) finding(where, 'an expanded row holds panels');
      for (const child of p.panels ?? []) checkPanel(child, p);
      return;
    }
    if (p.datasource?.type !== 'prometheus' || p.datasource?.uid !== '${datasource}') {
      finding(where, 'datasource: want {"type": "prometheus", "uid": "${datasource}"}');
    }
    if (!Array.isArray(p.targets) || p.targets.length === 0) {
      finding(where, 'no targets');
      return;
    }
    const refIds = new Set();
    for (const t of p.targets) {
      if (!t.refId || refIds.has(t.refId)) finding(where, `target refId ${JSON.stringify(t.refId)}: want one of its own`);
      refIds.add(t.refId);
      if (typeof t.expr !== 'string' || !t.expr.trim()) finding(where, `target ${t.refId}: no expr`);
      if (t.datasource && t.datasource.uid !== '${datasource}') finding(where, `target ${t.refId}: datasource is not \${datasource}`);
    }
  };
  for (const p of top) checkPanel(p, null);

  // The PromQL of the dashboard and the rules.

  const { expressions } = expressionsOf({ rules, dashboard });
  if (!expressions.some((e) => e.where.startsWith('rules:'))) finding('rules', 'no rules');
  for (const { where, expr } of expressions) {
    if (!expr) continue;
    let parsed;
    try {
      parsed = analyse(expr);
    } catch (err) {
      finding(where, `cannot read the expression: ${err.message}`);
      continue;
    }
    const onDashboard = where.startsWith('dashboard:') && !where.startsWith('dashboard: variable');
    for (const s of parsed.selectors) {
      const names = s.calls.map((c) => c.name);
      const inner = names[names.length - 1];
      if (RANGE_FUNCTIONS.has(inner) && !COUNTER.test(s.name)) {
        finding(where, `${inner}(${s.name}): ${inner}() takes counters, ${s.name} is not named as one`);
      }
      if (s.name.endsWith('_bucket')) {
        const q = names.indexOf('histogram_quantile');
        if (q < 0) {
          finding(where, `${s.name} outside histogram_quantile()`);
        } else {
          if (inner !== 'rate') finding(where, `histogram_quantile() over ${s.name} without rate()`);
          for (const c of s.calls.slice(q + 1)) {
            if (!AGGREGATIONS.has(c.name)) continue;
            const g = c.grouping;
            const keeps = g && (g.clause === 'by' ? g.labels.includes('le') : !g.labels.includes('le'));
            if (!keeps) finding(where, `${c.name}() under histogram_quantile() drops le`);
          }
        }
      }
      if (onDashboard && s.name.startsWith('vask_') &&
          !s.matchers.some((m) => m.label === 'instance' && m.op === '=~' && m.value === '$instance')) {
        finding(where, `${s.name} without instance=~"$instance"`);
      }
    }
    if (onDashboard) {
      const tokens = tokenize(expr);
      tokens.forEach((t, i) => {
        if (t.t === 'op' && t.v === '[' && tokens[i + 1]?.v !== '$__rate_interval') {
          finding(where, `range [${tokens[i + 1]?.v}]: want [$__rate_interval]`);
        }
      });
    }
  }

  return { findings, expressions: expressions.length, panels: ids.size };
}

// The dashboard's expressions read by promtool: one finding per line of its complaint.
export function promtoolFindings(promtool, dashboard, YAML) {
  const { expressions } = expressionsOf({ dashboard });
  const rules = expressions.filter((e) => e.expr).map((e, i) => ({
    record: `dashboard:expression_${i}`,
    // Grafana's range variables become a duration, the others (inside label values) a pattern.
    expr: e.expr.replace(/\$\{?__(rate_interval|interval|range)\}?/g, '5m').replace(/\$\{?\w+(:\w+)?\}?/g, '.+'),
    labels: { where: e.where },
  }));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vask-monitoring-check-'));
  const file = path.join(dir, 'dashboard.rules.yml');
  fs.writeFileSync(file, YAML.stringify({ groups: [{ name: 'dashboard', rules }] }));
  const r = spawnSync(promtool, ['check', 'rules', file], { encoding: 'utf8' });
  fs.rmSync(dir, { recursive: true, force: true });
  if (r.error) {
    return [`${promtool}: ${r.error.code === 'ENOENT' ? "not found (Debian's prometheus package; scripts/bootstrap installs it)" : r.error.message}`];
  }
  if (r.status === 0) return [];
  // promtool names the rule by its position: point at the panel instead.
  const lines = `${r.stdout}\n${r.stderr}`.split('\n').filter((l) => /error/i.test(l));
  if (!lines.length) return [`dashboard: promtool check rules failed (status ${r.status}) without saying why`];
  return lines.map((l) => {
    const m = /rule (\d+)/.exec(l);
    const where = m ? rules[Number(m[1]) - 1]?.labels.where : null;
    return `${where ?? 'dashboard'}: promtool: ${/could not parse expression: (.*)$/.exec(l)?.[1] ?? l.trim()}`;
  });
}

// The command line: read the two files, print the findings.
if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const option = (name, required = true) => {
    const i = process.argv.indexOf(`--${name}`);
    if (i < 0 || i + 1 >= process.argv.length) {
      if (!required) return null;
      console.error(`monitoring-check: --${name} FILE is required`);
      process.exit(2);
    }
    return process.argv[i + 1];
  };
  const dashboardFile = option('dashboard');
  const rulesFile = option('rules');
  const { default: YAML } = await need('yaml');
  let dashboard;
  let rules;
  try {
    dashboard = JSON.parse(fs.readFileSync(dashboardFile, 'utf8'));
  } catch (err) {
    console.log(`${dashboardFile}: not JSON: ${err.message}`);
    process.exit(1);
  }
  try {
    rules = YAML.parse(fs.readFileSync(rulesFile, 'utf8'));
  } catch (err) {
    console.log(`${rulesFile}: not YAML: ${err.message}`);
    process.exit(1);
  }
  const { findings, expressions, panels } = checkMonitoring(dashboard, rules);
  const promtool = option('promtool', false);
  if (promtool) findings.push(...promtoolFindings(promtool, dashboard, YAML));
  for (const f of findings) console.log(f);
  console.log(`monitoring-check: ${expressions} expressions, ${panels} panels, ${findings.length} findings`);
  process.exit(findings.length ? 1 : 0);
}
