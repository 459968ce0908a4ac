// What a PromQL expression names, as the monitoring checks need it: the metrics it selects (with
// their label matchers and the calls around them) and the label names of its by / without / on /
// ignoring / group_left / group_right clauses. Also reads the expressions out of a Prometheus
// rules document and a Grafana dashboard.
//
// Not a full parser: a tokenizer and one walk over the brackets, which is enough to tell a metric
// name from a function, keyword or label name. Grafana's variables ($instance, ${datasource},
// $__rate_interval) are tokens of their own. What it cannot read (an unknown character, brackets
// that do not pair) throws, so that a check never passes over an expression it did not see.
//
//   import { analyse, expressionsOf } from './promql.mjs';
//   analyse('sum by (route) (rate(vask_http_requests_total{code=~"5.."}[5m]))')
//   // => { selectors: [{ name: 'vask_http_requests_total', matchers: [{ label: 'code', op: '=~',
//   //      value: '5..' }], calls: [{ name: 'sum', grouping: {...} }, { name: 'rate', ... }] }],
//   //      groupings: [{ clause: 'by', labels: ['route'] }] }

// Aggregation operators: they take a by/without clause, before or after their arguments.
const AGGREGATIONS = new Set(['sum', 'min', 'max', 'avg', 'group', 'stddev', 'stdvar', 'count', 'count_values',
  'bottomk', 'topk', 'quantile', 'limitk', 'limit_ratio']);
// Clauses whose parentheses hold label names.
const GROUPING = new Set(['by', 'without', 'on', 'ignoring', 'group_left', 'group_right']);
// Words that are neither metrics nor calls.
const KEYWORDS = new Set(['and', 'or', 'unless', 'bool', 'offset', 'inf', 'nan']);

// Splits an expression into tokens: {t: 'ident'|'str'|'num'|'var'|'op', v}.
export function tokenize(expr) {
  const tokens = [];
  let i = 0;
  const fail = (why) => {
    throw new Error(`${why} at offset ${i} of: ${expr}`);
  };
  while (i < expr.length) {
    const c = expr[i];
    const rest = expr.slice(i);
    let m;
    if (/\s/.test(c)) {
      i++;
    } else if (c === '#') {
      while (i < expr.length && expr[i] !== '\n') i++;
    } else if (c === '"' || c === "'" || c === '`') {
      let v = '';
      let j = i + 1;
      for (; j < expr.length && expr[j] !== c; j++) {
        if (expr[j] === '\\' && c !== '`') {
          j++;
          v += { n: '\n', t: '\t', '\\': '\\', '"': '"', "'": "'" }[expr[j]] ?? `\\${expr[j]}`;
        } else {
          v += expr[j];
        }
      }
      if (j >= expr.length) fail('unterminated string');
      tokens.push({ t: 'str', v });
      i = j + 1;
    } else if ((m = /^\$\{[A-Za-z0-9_:.]+\}|^\$[A-Za-z0-9_]+/.exec(rest))) {
      tokens.push({ t: 'var', v: m[0] });
      i += m[0].length;
    } else if ((m = /^(0x[0-9a-fA-F]+|(\d+\.?\d*|\.\d+)(e[+-]?\d+)?([a-zA-Z_]\w*)?)/.exec(rest))) {
      // Numbers and durations (5m, 1h30m, 1.5e-3).
      tokens.push({ t: 'num', v: m[0] });
      i += m[0].length;
    } else if ((m = /^[A-Za-z_][A-Za-z0-9_:]*/.exec(rest))) {
      tokens.push({ t: 'ident', v: m[0] });
      i += m[0].length;
    } else if ((m = /^(=~|!~|!=|==|<=|>=|[=<>+\-*/%^@,(){}[\]:])/.exec(rest))) {
      tokens.push({ t: 'op', v: m[0] });
      i += m[0].length;
    } else {
      fail(`unexpected "${c}"`);
    }
  }
  return tokens;
}

// The selectors and grouping clauses of one expression. Each selector lists the calls it is an
// argument of, outermost first; an aggregation's call carries its grouping once it is read.
export function analyse(expr) {
  const tokens = tokenize(expr);
  const selectors = [];
  const groupings = [];
  const stack = []; // open brackets: {kind: 'call'|'paren'|'grouping'|'selector'|'range', ...}
  let pendingCall = null; // an aggregation whose by/without clause came before its '('
  let lastClosedCall = null; // the call that the latest ')' closed, for a trailing by/without
  const calls = () => stack.filter((b) => b.kind === 'call').map((b) => b.call);
  const top = () => stack[stack.length - 1];
  const fail = (why) => {
    throw new Error(`${why} in: ${expr}`);
  };

  for (let k = 0; k < tokens.length; k++) {
    const tok = tokens[k];
    const next = tokens[k + 1];
    const inside = top();
    if (inside?.kind === 'selector') {
      // label matchers: name op "value" [,]
      if (tok.t === 'op' && tok.v === '}') {
        stack.pop();
      } else if (tok.t === 'ident') {
        const op = next;
        const value = tokens[k + 2];
        if (!op || op.t !== 'op' || !['=', '!=', '=~', '!~'].includes(op.v) || !value || value.t !== 'str') {
          fail(`a label matcher of ${tok.v} is not name op "value"`);
        }
        if (tok.v === '__name__' && op.v === '=') inside.selector.name = value.v;
        else inside.selector.matchers.push({ label: tok.v, op: op.v, value: value.v });
        k += 2;
      } else if (!(tok.t === 'op' && tok.v === ',')) {
        fail(`unexpected ${tok.v} in a selector`);
      }
      continue;
    }
    if (inside?.kind === 'grouping') {
      if (tok.t === 'op' && tok.v === ')') {
        stack.pop();
        groupings.push(inside.grouping);
      } else if (tok.t === 'ident') {
        inside.grouping.labels.push(tok.v);
      } else if (!(tok.t === 'op' && tok.v === ',')) {
        fail(`unexpected ${tok.v} in a ${inside.grouping.clause} clause`);
      }
      continue;
    }
    if (inside?.kind === 'range') {
      if (tok.t === 'op' && tok.v === ']') stack.pop();
      else if (tok.t === 'ident') fail(`unexpected ${tok.v} in a range`);
      continue;
    }

    if (tok.t === 'ident') {
      const word = tok.v;
      const closedBefore = lastClosedCall;
      lastClosedCall = null;
      if (GROUPING.has(word)) {
        if (next?.t === 'op' && next.v === '(') {
          const grouping = { clause: word, labels: [] };
          // by/without after an aggregation's arguments belongs to that aggregation.
          if ((word === 'by' || word === 'without') && closedBefore && AGGREGATIONS.has(closedBefore.name)) {
            closedBefore.grouping = grouping;
          } else if ((word === 'by' || word === 'without') && pendingCall) {
            pendingCall.grouping = grouping;
          }
          stack.push({ kind: 'grouping', grouping });
          k++;
        }
        continue;
      }
      if (next?.t === 'op' && next.v === '(') {
        stack.push({ kind: 'call', call: pendingCall?.name === word ? pendingCall : { name: word, grouping: null } });
        pendingCall = null;
        k++;
        continue;
      }
      if (AGGREGATIONS.has(word) && next?.t === 'ident' && (next.v === 'by' || next.v === 'without')) {
        pendingCall = { name: word, grouping: null };
        continue;
      }
      if (KEYWORDS.has(word.toLowerCase())) continue;
      const selector = { name: word, matchers: [], calls: calls() };
      selectors.push(selector);
      if (next?.t === 'op' && next.v === '{') {
        stack.push({ kind: 'selector', selector });
        k++;
      }
      continue;
    }
    lastClosedCall = null;
    if (tok.t !== 'op') continue;
    if (tok.v === '{') {
      const selector = { name: null, matchers: [], calls: calls() };
      selectors.push(selector);
      stack.push({ kind: 'selector', selector });
    } else if (tok.v === '(') {
      // After `sum by (...)` the parenthesis opens the aggregation's arguments.
      stack.push(pendingCall ? { kind: 'call', call: pendingCall } : { kind: 'paren' });
      pendingCall = null;
    } else if (tok.v === '[') {
      stack.push({ kind: 'range' });
    } else if (tok.v === ')') {
      const open = stack.pop();
      if (!open || (open.kind !== 'call' && open.kind !== 'paren')) fail('a ")" without its "("');
      if (open.kind === 'call') lastClosedCall = open.call;
    } else if (tok.v === '}' || tok.v === ']') {
      fail(`a "${tok.v}" without its opening bracket`);
    }
  }
  if (stack.length) fail('brackets left open');
  if (pendingCall) fail(`${pendingCall.name} without its arguments`);
  for (const s of selectors) if (!s.name) fail('a selector without a metric name');
  return { selectors, groupings };
}

// The name of a Grafana variable query's metric expression and label: label_values(expr, label),
// label_values(label), query_result(expr); other queries have no expression.
export function variableQuery(query) {
  const text = typeof query === 'string' ? query : query?.query ?? '';
  let m;
  if ((m = /^\s*label_values\(\s*(.*?)\s*,\s*([A-Za-z_][A-Za-z0-9_]*)\s*\)\s*$/s.exec(text))) {
    return { expr: m[1], label: m[2] };
  }
  if ((m = /^\s*label_values\(\s*([A-Za-z_][A-Za-z0-9_]*)\s*\)\s*$/.exec(text))) return { expr: null, label: m[1] };
  if ((m = /^\s*query_result\((.*)\)\s*$/s.exec(text))) return { expr: m[1], label: null };
  return { expr: null, label: null };
}

// Every PromQL expression of a rules document ({groups: [{rules: [{alert|record, expr}]}]}) and of
// a Grafana dashboard (panel targets, rows' panels, query variables), each with where it is.
// Recording rules' names are returned too: they are not the service's series.
export function expressionsOf({ rules, dashboard }) {
  const out = [];
  const recorded = new Set();
  for (const group of rules?.groups ?? []) {
    for (const rule of group.rules ?? []) {
      const what = rule.alert ? `alert ${rule.alert}` : `record ${rule.record}`;
      if (rule.record) recorded.add(rule.record);
      out.push({ where: `rules: ${group.name}: ${what}`, expr: String(rule.expr) });
    }
  }
  if (dashboard) {
    const panels = [];
    const walk = (list) => {
      for (const p of list ?? []) {
        panels.push(p);
        walk(p.panels);
      }
    };
    walk(dashboard.panels);
    for (const p of panels) {
      for (const t of p.targets ?? []) {
        if (t.expr) out.push({ where: `dashboard: panel ${p.id} "${p.title}" ${t.refId ?? ''}`.trim(), expr: t.expr });
      }
    }
    for (const v of dashboard.templating?.list ?? []) {
      if (v.type !== 'query') continue;
      const { expr, label } = variableQuery(v.query);
      if (expr) out.push({ where: `dashboard: variable ${v.name}`, expr, label });
      else if (label) out.push({ where: `dashboard: variable ${v.name}`, expr: null, label });
    }
  }
  return { expressions: out, recorded };
}
