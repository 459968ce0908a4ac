// The PromQL reader of the monitoring checks: which words of an expression are metrics, which are
// label names, which calls and groupings surround a selector. A word taken for the wrong kind
// would let a drifted name through (or report a function as an unknown metric).
//   node --test promql.test.mjs
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { analyse, expressionsOf, variableQuery } from './promql.mjs';

const names = (expr) => analyse(expr).selectors.map((s) => s.name);
const labels = (expr) => analyse(expr).groupings.flatMap((g) => g.labels);

test('metric names, not functions, keywords, label names or variables', () => {
  const cases = [
    ['vask_ready == 0', ['vask_ready'], []],
    ['vask_ready{instance=~"$instance"}', ['vask_ready'], []],
    ['sum by (route) (rate(vask_http_requests_total{code=~"5..", route!="unmatched"}[$__rate_interval]))',
      ['vask_http_requests_total'], ['route']],
    ['sum(rate(a_total[5m])) by (le, route) / ignoring(reason) group_left(x) sum without (outcome) (b_total offset 1h)',
      ['a_total', 'b_total'], ['le', 'route', 'reason', 'x', 'outcome']],
    ['histogram_quantile(0.99, sum by (le) (rate(vask_bot_request_duration_seconds_bucket[5m]))) > bool 2.5e-1',
      ['vask_bot_request_duration_seconds_bucket'], ['le']],
    ['max_over_time(vask_mqtt_router_queue_depth[1h:5m]) and on (instance) up{job="vask-server"} unless vector(0)',
      ['vask_mqtt_router_queue_depth', 'up'], ['instance']],
    ['{__name__="vask_ready", instance="a"} or absent(vask_dependency_up) # a comment naming not_a_metric',
      ['vask_ready', 'vask_dependency_up'], []],
    ['increase(vask_mqtt_reconnects_total[${__range}]) * -1 + Inf', ['vask_mqtt_reconnects_total'], []],
  ];
  for (const [expr, wantNames, wantLabels] of cases) {
    assert.deepEqual(names(expr), wantNames, expr);
    assert.deepEqual(labels(expr), wantLabels, expr);
  }
});

test('label matchers stay with their metric; calls are listed outermost first', () => {
  const { selectors } = analyse(
    'histogram_quantile(0.5, sum by (le) (rate(h_bucket{route="POST /v1/register", code=~"5.."}[5m]))) / count(g)');
  assert.deepEqual(selectors[0].matchers, [
    { label: 'route', op: '=', value: 'POST /v1/register' },
    { label: 'code', op: '=~', value: '5..' },
  ]);
  assert.deepEqual(selectors[0].calls.map((c) => c.name), ['histogram_quantile', 'sum', 'rate']);
  assert.deepEqual(selectors[0].calls[1].grouping, { clause: 'by', labels: ['le'] });
  assert.deepEqual(selectors[1].calls.map((c) => c.name), ['count']);
  // A by clause after the arguments belongs to the aggregation too.
  const trailing = analyse('sum(rate(h_bucket[5m])) by (le)').selectors[0];
  assert.deepEqual(trailing.calls[0].grouping, { clause: 'by', labels: ['le'] });
});

test('what it cannot read throws instead of passing it over', () => {
  for (const bad of ['rate(x[5m]', 'x{a="b"', 'x{a=b}', 'x}', 'x ~ y', '{a="b"}', 'sum by (a)', 'x[5m)']) {
    assert.throws(() => analyse(bad), undefined, bad);
  }
});

test('expressions of rules, panels (rows included) and query variables', () => {
  const rules = {
    groups: [{ name: 'g', rules: [{ alert: 'A', expr: 'a == 0' }, { record: 'job:b:rate5m', expr: 'rate(b_total[5m])' }] }],
  };
  const dashboard = {
    panels: [{ id: 1, title: 'row', type: 'row', panels: [{ id: 2, title: 'p', targets: [{ refId: 'A', expr: 'c' }] }] }],
    templating: { list: [{ type: 'datasource', name: 'datasource', query: 'prometheus' },
      { type: 'query', name: 'instance', query: { query: 'label_values(vask_ready, instance)' } }] },
  };
  const { expressions, recorded } = expressionsOf({ rules, dashboard });
  assert.deepEqual(expressions.map((e) => [e.expr, e.label]), [['a == 0', undefined], ['rate(b_total[5m])', undefined],
    ['c', undefined], ['vask_ready', 'instance']]);
  assert.deepEqual([...recorded], ['job:b:rate5m']);
  assert.deepEqual(variableQuery('label_values(instance)'), { expr: null, label: 'instance' });
});
