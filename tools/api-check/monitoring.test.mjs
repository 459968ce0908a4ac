// The monitoring checks on their own: each fault put into a copy of the real dashboard or rules
// is reported, and the names check reports each kind of drift against a small exposition written
// the way the service writes it.
//   node --test monitoring.test.mjs
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';

import YAML from 'yaml';

import { checkMonitoring, promtoolFindings } from './monitoring-check.mjs';
import { namesFindings, parseExposition } from './monitoring-names.mjs';

const dir = new URL('../../deploy/monitoring/', import.meta.url);
const realDashboard = JSON.parse(fs.readFileSync(new URL('vask-server.dashboard.json', dir), 'utf8'));
const realRules = YAML.parse(fs.readFileSync(new URL('vask-server.rules.yml', dir), 'utf8'));

test('the dashboard and rules as committed have no findings', () => {
  assert.deepEqual(checkMonitoring(realDashboard, realRules).findings, []);
});

test('each fault in the dashboard or the rules is reported', () => {
  const panel = (d, title) => d.panels.find((p) => p.title === title);
  const cases = [
    ['a panel id used twice', (d) => (d.panels[2].id = d.panels[1].id), 'id used by another panel'],
    ['overlapping panels', (d) => (d.panels[2].gridPos = { ...d.panels[1].gridPos }), 'overlaps panel'],
    ['a panel wider than the grid', (d) => (d.panels[1].gridPos.x = 20), 'x + w <= 24'],
    ['a panel on another data source', (d) => (d.panels[1].datasource = { type: 'prometheus', uid: 'abc' }), 'datasource'],
    ['a target without expr', (d) => (d.panels[1].targets[0].expr = ''), 'no expr'],
    ['an expanded row holding panels', (d) => d.panels[0].panels.push(d.panels[1]), 'an expanded row holds panels'],
    ['no datasource variable', (d) => d.templating.list.shift(), 'variable "datasource"'],
    ['an instance variable on another label', (d) => (d.templating.list[1].definition = 'label_values(vask_ready, job)'),
      'label_values(<metric>, instance)'],
    ['histogram_quantile over a sum without le', (d) => {
      const t = panel(d, 'Bot latency (p50, p90, p99)').targets[0];
      t.expr = t.expr.replace('sum by (le)', 'sum');
    }, 'sum() under histogram_quantile() drops le'],
    ['rate() of a gauge', (d) => (panel(d, 'Open streams').targets[0].expr =
      'sum(rate(vask_speech_streams_open{instance=~"$instance"}[$__rate_interval]))'), 'takes counters'],
    ['buckets summed without histogram_quantile', (d) => (panel(d, 'Open streams').targets[0].expr =
      'sum(rate(vask_bot_request_duration_seconds_bucket{instance=~"$instance"}[$__rate_interval]))'),
    'outside histogram_quantile()'],
    ['a panel that ignores $instance', (d) => (panel(d, 'Router queue depth').targets[0].expr = 'vask_mqtt_router_queue_depth'),
      'without instance=~"$instance"'],
    ['a fixed range on the dashboard', (d) => {
      const t = panel(d, 'Busy answers').targets[0];
      t.expr = t.expr.replace('$__rate_interval', '5m');
    }, 'want [$__rate_interval]'],
    ['an expression that does not read', (d) => (panel(d, 'Busy answers').targets[0].expr = 'sum(rate(x[5m])'), 'cannot read'],
    ['rate() of a gauge in a rule', (d, r) => (r.groups[0].rules[1].expr = 'rate(vask_ready[5m]) > 0'),
      'alert VaskNotReady: rate(vask_ready)'],
  ];
  for (const [name, mutate, want] of cases) {
    const d = structuredClone(realDashboard);
    const r = structuredClone(realRules);
    mutate(d, r);
    const { findings } = checkMonitoring(d, r);
    assert.ok(findings.some((f) => f.includes(want)), `${name}: want a finding with "${want}", got ${JSON.stringify(findings)}`);
  }
});

test("promtool reads every dashboard expression and says which panel it could not", () => {
  assert.deepEqual(promtoolFindings('promtool', realDashboard, YAML), []);
  const d = structuredClone(realDashboard);
  const p = d.panels.find((x) => x.title === 'Busy answers');
  p.targets[0].expr = p.targets[0].expr.replace('[$__rate_interval]', ''); // rate() of an instant vector
  assert.deepEqual(promtoolFindings('promtool', d, YAML), [`dashboard: panel ${p.id} "Busy answers" A: promtool: `
    + '1:24: parse error: expected type range vector in call to function "rate", got instant vector']);
});

// As the service writes it: HELP and TYPE for every family, a collector family without samples.
const EXPOSITION = `# HELP vask_ready 1 while ready.
# TYPE vask_ready gauge
vask_ready 1
# TYPE vask_dependency_up gauge
vask_dependency_up{dependency="mqtt"} 1
vask_dependency_up{dependency="postgresql"} 0
# TYPE vask_http_request_duration_seconds histogram
vask_http_request_duration_seconds_bucket{route="POST /v1/register",le="0.005"} 0
vask_http_request_duration_seconds_bucket{route="POST /v1/register",le="+Inf"} 0
vask_http_request_duration_seconds_sum{route="POST /v1/register"} 0
vask_http_request_duration_seconds_count{route="POST /v1/register"} 0
# TYPE vask_optimize_requests_total counter
vask_optimize_requests_total{outcome="optimized"} 3
vask_optimize_requests_total{outcome="failed"} 0
# TYPE vask_http_requests_total counter
`;

test('each kind of drift from the exposition is one finding', () => {
  const exposition = parseExposition(EXPOSITION);
  const cases = [
    ['vask_ready == 0 and on (instance) up{job="vask-server"} == 1', []],
    ['vask_readyy == 0', ['unknown metric vask_readyy (not exported by the service)']],
    ['vask_http_request_duration_seconds > 1', ['unknown metric vask_http_request_duration_seconds (a histogram: '
      + 'select vask_http_request_duration_seconds_bucket, _sum or _count)']],
    ['histogram_quantile(0.9, sum by (le, route) '
      + '(rate(vask_http_request_duration_seconds_bucket{route="POST /v1/register"}[5m])))', []],
    ['vask_http_request_duration_seconds_sum{le="1"}', ['label le is not on vask_http_request_duration_seconds_sum (it has: route)']],
    ['rate(vask_ready[5m])', ['rate(vask_ready) takes a gauge']],
    ['vask_dependency_up{dependency="postgres"}', ['no series vask_dependency_up{dependency="postgres"} (values: mqtt, postgresql)']],
    ['vask_optimize_requests_total{outcome=~"optimized|error", instance=~"$instance"}',
      ['no series vask_optimize_requests_total{outcome="error"} (values: optimized, failed)']],
    ['vask_optimize_requests_total{outcome=~"opt.*"}', []],
    ['sum by (reason) (vask_optimize_requests_total)', ['by (reason): no selected series has label reason']],
    ['sum by (instance) (rate(vask_http_requests_total[5m]))', []],
    ['sum by (route) (rate(vask_http_requests_total{code=~"5.."}[5m]))',
      ['vask_http_requests_total has no series to check label code against', 'by (route): no series to check it against']],
    ['job:vask_ready:avg > 0', []],
  ];
  for (const [expr, want] of cases) {
    const got = namesFindings(exposition, [{ where: 'w', expr }], new Set(['job:vask_ready:avg']));
    assert.deepEqual(got, want.map((f) => `w: ${f}`), expr);
  }
  assert.deepEqual(namesFindings(exposition, [{ where: 'v', expr: 'vask_ready', label: 'dependency' }]),
    ['v: label dependency: no selected series has label dependency']);
  assert.throws(() => parseExposition('# TYPE a counter\nb 1\n'), /b has no # TYPE line/);
  assert.throws(() => parseExposition('# TYPE a counter\na{x=1} 1\n'), /cannot read/);
});
