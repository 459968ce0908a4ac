// Where the API and the broker are. Each setting comes from the first of: the page's query
// (?api=...&broker=...&env=...), what was saved in the page's settings, the config.json served
// beside the page (scripts/dev writes it), and the defaults (the API on port 8080 of the page's
// host, the broker's WebSocket at /mqtt of the page's own origin).

const SAVED = 'vask.settings';
const NAMES = ['api', 'broker', 'env'];

export function defaults() {
  return {
    api: `${location.protocol}//${location.hostname}:8080`,
    broker: `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/mqtt`,
    env: '',
  };
}

// An http(s) URL without a trailing slash, or a refusal.
export function checkAPI(text) {
  const url = new URL(text);
  if (url.protocol !== 'http:' && url.protocol !== 'https:') throw new Error(`API URL ${text}: want http or https`);
  return url.href.replace(/\/+$/, '');
}

export function checkBroker(text) {
  const url = new URL(text);
  if (url.protocol !== 'ws:' && url.protocol !== 'wss:') throw new Error(`broker URL ${text}: want ws or wss`);
  return url.href;
}

// The env user property names a deployment: short, visible ASCII.
export function checkEnv(text) {
  if (!/^[\x21-\x7e]{0,32}$/.test(text)) throw new Error('env: at most 32 visible ASCII characters');
  return text;
}

function savedSettings() {
  try {
    return JSON.parse(localStorage.getItem(SAVED) || '{}');
  } catch {
    return {};
  }
}

export async function loadSettings() {
  let file = {};
  try {
    const res = await fetch('config.json', { cache: 'no-store' });
    if (res.ok) file = await res.json();
  } catch {
    // No settings file: the defaults serve.
  }
  const query = Object.fromEntries(new URLSearchParams(location.search));
  const saved = savedSettings();
  const base = defaults();
  const out = {};
  for (const name of NAMES) {
    const value = [query[name], saved[name], file[name]].find((v) => typeof v === 'string' && v !== '');
    out[name] = value ?? base[name];
  }
  return {
    api: checkAPI(out.api),
    broker: checkBroker(out.broker),
    env: checkEnv(out.env),
  };
}

export function saveSettings(settings) {
  const clean = { api: checkAPI(settings.api), broker: checkBroker(settings.broker), env: checkEnv(settings.env) };
  localStorage.setItem(SAVED, JSON.stringify(clean));
  return clean;
}

export function clearSavedSettings() {
  localStorage.removeItem(SAVED);
}
