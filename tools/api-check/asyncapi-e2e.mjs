// Replays the MQTT API document (docs/asyncapi.yaml) against the running service: every example
// of every message a device sends is published, as the document describes it, to the real
// vask-server, and each answer is checked against the document's own schemas (taken from the
// parsed document) and compared with the example the document says it equals.
//
// The server runs with the recogniser and bot stand-ins this script starts and the local
// services of scripts/test (PostgreSQL, Redis, the development broker: their variables must be in
// the environment). The script registers a device (its broker account), subscribes to the
// channels the document's `receive` operations name, then, per `send` operation in document
// order, publishes its examples in order (headers as MQTT 5 user properties, binary payloads
// decoded from base64, placeholders filled in) and waits for what the example's `x-replay`
// entry says follows: nothing, one direct answer, a stream's results, or (a PC-login
// confirmation) the PC's HTTP poll turning "confirmed". Every wait is bounded. Finally a probe
// joins the shared subscription each request channel names (`x-service-subscription`) and shows
// that it shares the requests with the service, so that the names are the service's own.
//
//   node asyncapi-e2e.mjs --document FILE --server BIN --sauc-standin BIN --bot-standin BIN --root REPO
//
// Exit status 0 when everything matched, 77 (skipped) when the local services are missing and
// not required (VASK_TEST_REQUIRE_SERVICES unset), 1 on a finding, which is printed as one line
// ("FAIL <step>: <what differs>"). VASK_KEEP_TEST_DIRS=1 keeps the working directory.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import { EventEmitter } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { exampleNamed, makeValidator, messageNamed, parseOrExit, replayOf, setPointer } from './asyncapi-doc.mjs';
import { freePort, requireServices, writeServerConfig } from './local-services.mjs';
import { need } from './packages.mjs';

const env = process.env;
const WAIT = 30_000; // upper bound of every wait for an event

function option(name) {
  const i = process.argv.indexOf(`--${name}`);
  if (i < 0 || i + 1 >= process.argv.length) {
    console.error(`asyncapi-e2e: --${name} is required`);
    process.exit(2);
  }
  return path.resolve(process.argv[i + 1]);
}
const docFile = option('document');
const serverBin = option('server');
const saucBin = option('sauc-standin');
const botBin = option('bot-standin');
const root = option('root');

requireServices('asyncapi-e2e');

const { default: mqtt } = await need('mqtt');
const document = await parseOrExit(docFile);
const validate = await makeValidator();

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vask-asyncapi-e2e-'));
const children = [];
const clients = [];
let passed = 0;

async function finish(failure) {
  if (failure) console.log(`FAIL ${failure}`);
  console.log(`${passed} passed, ${failure ? 1 : 0} failed`);
  await Promise.all(clients.map((c) => c.endAsync(true).catch(() => {})));
  for (const c of children) if (c.exitCode === null) c.kill('SIGTERM');
  await Promise.all(children.map((c) => (c.exitCode === null ? new Promise((r) => c.once('exit', r)) : null)));
  if (failure) {
    const out = path.join(work, 'server.out');
    if (fs.existsSync(out)) console.log(`--- the server's last records:\n${fs.readFileSync(out, 'utf8').split('\n').slice(-15).join('\n')}`);
  }
  if (env.VASK_KEEP_TEST_DIRS) console.log(`asyncapi-e2e: kept ${work}`);
  else fs.rmSync(work, { recursive: true, force: true });
  process.exit(failure ? 1 : 0);
}

// Runs one step; the first failure ends the run (the examples of a flow build on each other).
async function step(name, fn) {
  try {
    const note = await fn();
    console.log(`ok   ${name}${typeof note === 'string' ? `: ${note}` : ''}`);
    passed++;
  } catch (err) {
    await finish(`${name}: ${err.message}`);
  }
}

// Polls an HTTP condition (the way its client does) until it holds, at most `ms`.
async function until(what, fn, ms = WAIT) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    const v = await fn().catch((e) => void (last = e));
    if (v) return v;
    if (Date.now() > end) throw new Error(`${what}: not within ${ms / 1000} s${last ? ` (last: ${last.message})` : ''}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// A promise that must settle within `ms`.
function within(what, promise, ms = WAIT) {
  let timer;
  const late = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`${what}: not within ${ms / 1000} s`)), ms)));
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Every MQTT message received (by the device and the probes) lands here; waits re-check on each.
const arrivals = new EventEmitter();
arrivals.setMaxListeners(0);
const inbox = []; // { client, topic, payload, packet }
function waitFor(what, check, ms = WAIT) {
  return new Promise((resolve, reject) => {
    const done = () => {
      clearTimeout(timer);
      arrivals.off('message', test);
    };
    const test = () => {
      const v = check();
      if (v) {
        done();
        resolve(v);
      }
    };
    const timer = setTimeout(() => {
      done();
      reject(new Error(`${what}: nothing within ${ms / 1000} s`));
    }, ms);
    arrivals.on('message', test);
    test();
  });
}
function take(pred) {
  const i = inbox.findIndex(pred);
  return i < 0 ? undefined : inbox.splice(i, 1)[0];
}

async function connect(name, username, password) {
  const c = await mqtt.connectAsync(`mqtt://${env.VASK_MQTT_ADDR}`, {
    protocolVersion: 5, clientId: `asyncapi-e2e-${name}-${crypto.randomBytes(4).toString('hex')}`,
    username, password, clean: true, reconnectPeriod: 0, connectTimeout: WAIT,
  });
  c.on('message', (topic, payload, packet) => {
    inbox.push({ client: name, topic, payload, packet });
    arrivals.emit('message');
  });
  clients.push(c);
  return c;
}

// --- identities -----------------------------------------------------------------------------

const CROCKFORD = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
function ulid() {
  let t = BigInt(Date.now());
  let s = '';
  for (let i = 0; i < 10; i++, t >>= 5n) s = CROCKFORD[Number(t & 31n)] + s;
  for (const b of crypto.randomBytes(16)) s += CROCKFORD[b & 31];
  return s;
}
const oaep = { padding: crypto.constants.RSA_PKCS1_OAEP_PADDING, oaepHash: 'sha256' };
const keyPair = () => crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
const publicDER = (key) => key.export({ type: 'spki', format: 'der' }).toString('base64');
const deviceInfo = (id) => ({ os: 'linux', osVersion: '6', appVersion: '1.0.0', networkType: 'wifi', deviceModel: 'asyncapi replay',
  deviceId: id, screenWidth: '1920', screenHeight: '1080', language: 'en', timezone: 'UTC' });

let api = '';
async function postJSON(route, body, headers = {}) {
  const res = await fetch(`${api}${route}`, {
    method: 'POST', headers: { 'Content-Type': 'application/json', ...headers }, body: JSON.stringify(body), signal: AbortSignal.timeout(WAIT),
  });
  const text = await res.text();
  if (res.status !== 200) throw new Error(`POST ${route}: ${res.status} ${text}`);
  return JSON.parse(text);
}

// A PC's login session: its id and its key pair (the phone encrypts the password for it).
async function pcLoginSession() {
  const keys = keyPair();
  const { loginId } = await postJSON('/v1/pc/login', { id: ulid(), device: deviceInfo(`asyncapi-pc-${ulid()}`), publicKey: publicDER(keys.publicKey) });
  return { loginId, keys };
}

// --- the document's messages on the wire ----------------------------------------------------

const defaultContentType = document.defaultContentType();

function encodePayload(message, payload) {
  const type = message.contentType() || defaultContentType;
  if (type === 'application/json') return Buffer.from(JSON.stringify(payload));
  if (message.payload()?.json().contentEncoding === 'base64' && typeof payload === 'string') return Buffer.from(payload, 'base64');
  throw new Error(`${message.name()}: no way to send a payload of content type ${type} (only JSON and base64-encoded bytes)`);
}

const userProperties = (packet) => packet.properties?.userProperties ?? {};
const mqttBinding = (x) => x.bindings().get('mqtt')?.value() ?? {};

// Findings of one received message against a message of the document (schema, user properties,
// QoS, content type), as texts.
function differences(received, message) {
  const what = message.name();
  let body;
  try {
    body = JSON.parse(received.payload.toString('utf8'));
  } catch {
    return { body, found: [`${what}: the payload is not JSON: ${received.payload.toString('utf8').slice(0, 200)}`] };
  }
  const found = validate(message.payload(), body, `${what} payload`);
  const props = userProperties(received.packet);
  if (message.hasHeaders()) found.push(...validate(message.headers(), props, `${what} user properties`));
  else if (Object.keys(props).length) found.push(`${what}: user properties ${JSON.stringify(props)}, the document lists none`);
  const binding = mqttBinding(message);
  if (binding['x-qos'] !== undefined && received.packet.qos !== binding['x-qos']) {
    found.push(`${what}: published at QoS ${received.packet.qos}, the document says ${binding['x-qos']}`);
  }
  const contentType = received.packet.properties?.contentType;
  if (contentType !== binding.contentType) {
    found.push(`${what}: content type ${JSON.stringify(contentType)}, the document says ${JSON.stringify(binding.contentType)}`);
  }
  return { body, found };
}

// Members of an answer that differ from the document's example (the members its `varies` names
// only have to be there).
function unlike(body, message, exampleName) {
  const example = exampleNamed(message, exampleName);
  const varies = replayOf(message, exampleName).varies || [];
  const want = example.payload();
  const keys = new Set([...Object.keys(want), ...Object.keys(body)]);
  const found = [];
  for (const k of keys) {
    if (!(k in body)) found.push(`${k} is missing`);
    else if (!(k in want)) found.push(`${k} ${JSON.stringify(body[k])} is not in the example`);
    else if (!varies.includes(k) && JSON.stringify(body[k]) !== JSON.stringify(want[k])) found.push(`${k} is ${JSON.stringify(body[k])}, the example says ${JSON.stringify(want[k])}`);
  }
  return found.map((f) => `${message.name()} example ${exampleName}: ${f}`);
}

const describe = (r) => `${r.topic} ${r.payload.toString('utf8').slice(0, 300)}`;

// --- the run -------------------------------------------------------------------------------

const stand = { sauc: '', bot: '' };
const standinKeys = { app: 'asyncapi-app', access: 'asyncapi-token', resource: 'volc.bigasr.sauc.duration', ark: 'asyncapi-ark-key', bot: 'bot-asyncapi' };

// Starts a stand-in and returns the URL it prints as its first line.
function startStandin(name, bin, args) {
  return new Promise((resolve, reject) => {
    const c = spawn(bin, args, { stdio: ['ignore', 'pipe', fs.openSync(path.join(work, `${name}.err`), 'w')] });
    children.push(c);
    let out = '';
    const timer = setTimeout(() => reject(new Error(`${name} printed no URL within ${WAIT / 1000} s`)), WAIT);
    c.stdout.on('data', (d) => {
      out += d;
      const line = out.split('\n');
      if (line.length > 1) {
        clearTimeout(timer);
        resolve(line[0].trim());
      }
    });
    c.on('exit', (code) => reject(new Error(`${name} exited with status ${code}: ${fs.readFileSync(path.join(work, `${name}.err`), 'utf8').slice(-500)}`)));
    c.on('error', reject);
  });
}

await step('the recogniser and bot stand-ins start', async () => {
  stand.sauc = await startStandin('sauc', saucBin, ['--listen', '127.0.0.1:0', '--keywords', 'hello', '--workers', '2',
    '--app-key', standinKeys.app, '--access-key', standinKeys.access, '--resource-id', standinKeys.resource]);
  stand.bot = await startStandin('bot', botBin, ['--listen', '127.0.0.1:0', '--api-key', standinKeys.ark, '--bot-id', standinKeys.bot]);
});

await step('vask-server starts on the local services', async () => {
  const port = await freePort();
  api = `http://127.0.0.1:${port}`;
  const runDir = path.join(work, 'run');
  fs.mkdirSync(path.join(runDir, 'config'), { recursive: true });
  await writeServerConfig(root, path.join(runDir, 'config/prod.yaml'), [
    `http.address=127.0.0.1:${port}`, 'http.rateLimit.enabled=false',
    `ark.apiKey=${standinKeys.ark}`, `ark.baseURL=${stand.bot}`, `ark.bots.id=${standinKeys.bot}`,
    `ark.doubao.sauc.url=${stand.sauc}`, `ark.doubao.sauc.resourceId=${standinKeys.resource}`,
    `ark.doubao.sauc.accessToken=${standinKeys.access}`, `ark.doubao.sauc.appId=${standinKeys.app}`,
  ]);
  const out = fs.openSync(path.join(work, 'server.out'), 'w');
  const s = spawn(serverBin, [], { cwd: runDir, stdio: ['ignore', out, out] });
  children.push(s);
  let spawnError;
  s.on('error', (e) => (spawnError = e));
  // The server subscribes to its topics before it opens the HTTP listener.
  await until('the server answers /health', async () => {
    if (spawnError) throw spawnError;
    if (s.exitCode !== null) throw new Error(`the server exited with status ${s.exitCode}`);
    return (await fetch(`${api}/health`, { signal: AbortSignal.timeout(WAIT) })).ok;
  });
});

const device = { uid: '', password: '', client: null };
await step('a device registers and logs in to the broker (MQTT 5)', async () => {
  const keys = keyPair();
  const id = ulid();
  const answer = await postJSON('/v1/register', { id, device: deviceInfo(`asyncapi-phone-${id}`) }, { 'X-Client-Public-Key': publicDER(keys.publicKey) });
  device.uid = answer.id;
  device.password = crypto.privateDecrypt({ key: keys.privateKey, ...oaep }, Buffer.from(answer.encryptedPassword, 'base64')).toString('utf8');
  device.client = await connect('device', device.uid, device.password);
  return device.uid;
});

// A channel's address for this run: `uid` is the device, `loginId` a PC login session opened
// for the example; any other parameter is one this script does not know how to fill.
function addressOf(channel, pc) {
  return channel.address().replace(/\{([^}]+)\}/g, (_, name) => {
    if (name === 'uid') return device.uid;
    if (name === 'loginId' && pc) return pc.loginId;
    throw new Error(`channel ${channel.id()}: no value for the parameter {${name}}`);
  });
}

await step('the device subscribes to the channels of the receive operations', async () => {
  const subscribed = [];
  for (const op of document.operations().filterByReceive()) {
    const topic = addressOf(op.channels().all()[0]);
    await device.client.subscribeAsync(topic, { qos: mqttBinding(op).qos ?? 1 });
    subscribed.push(topic);
  }
  return subscribed.join(', ');
});

// Publishes one example as the document describes it; returns what was sent.
async function publishExample(op, message, example, pc) {
  const replay = replayOf(message, example.name());
  const sent = { payload: structuredClone(example.payload()), headers: structuredClone(example.headers() ?? {}) };
  for (const [pointer, name] of Object.entries(replay.placeholders || {})) {
    let value;
    if (name === 'uid') value = device.uid;
    else if (name === 'encryptedPassword' && pc) value = crypto.publicEncrypt({ key: pc.keys.publicKey, ...oaep }, Buffer.from(device.password)).toString('base64');
    else throw new Error(`placeholder ${pointer}: no value for "${name}" here`);
    if (!setPointer(sent, pointer, value)) throw new Error(`placeholder ${pointer} points at nothing`);
  }
  for (const [k, v] of Object.entries(sent.headers)) if (typeof v !== 'string') throw new Error(`header ${k} is not a text: user properties are texts`);
  const binding = mqttBinding(op);
  const topic = addressOf(op.channels().all()[0], pc);
  await within(`the broker's acknowledgement of the publish on ${topic}`, device.client.publishAsync(topic, encodePayload(message, sent.payload), {
    qos: binding.qos ?? 1, retain: binding.retain ?? false,
    // (mqtt.js sends no packet for an empty userProperties: leave the property out instead.)
    ...(Object.keys(sent.headers).length ? { properties: { userProperties: sent.headers } } : {}),
  }));
  return { topic, ...sent };
}

// One direct answer: the message and example the document names, with the request's "sequence".
async function expectAnswer(op, request, replay) {
  const answerTopic = addressOf(op.reply().channel());
  const answer = messageNamed(document, replay.message);
  const got = await waitFor(`the ${replay.message} answer on ${answerTopic}`, () => take((m) => m.client === 'device' && m.topic === answerTopic));
  const { body, found } = differences(got, answer);
  if (!found.length) found.push(...unlike(body, answer, replay.example));
  const sequence = request.headers.sequence;
  const echoed = userProperties(got.packet).sequence;
  if (sequence ? echoed !== sequence : echoed !== undefined) found.push(`the answer's sequence is ${JSON.stringify(echoed)}, the request's ${JSON.stringify(sequence)}`);
  if (found.length) throw new Error(`${found.join('; ')} (received ${describe(got)})`);
  return `${replay.message} ${replay.example}`;
}

// A stream's results up to its last one, which must equal the example the document names.
async function expectResults(op, request, replay) {
  const topic = addressOf(op.reply().channel());
  const results = messageNamed(document, replay.message);
  let count = 0;
  for (;;) {
    const got = await waitFor(`a ${replay.message} on ${topic}`, () => take((m) => m.client === 'device' && m.topic === topic));
    const { body, found } = differences(got, results);
    if (found.length) throw new Error(`${found.join('; ')} (received ${describe(got)})`);
    count++;
    if (body.stream_id !== request.headers.stream_id) throw new Error(`a result of stream ${body.stream_id}, not ${request.headers.stream_id}: ${describe(got)}`);
    if (body.is_final || !body.success) {
      const differ = unlike(body, results, replay.example);
      if (differ.length) throw new Error(`${differ.join('; ')} (received ${describe(got)})`);
      return `${count} results, the last one ${replay.example} (${JSON.stringify(body.text)})`;
    }
  }
}

// The PC's poll after a confirmation: the status the document names, with what the phone sent
// (the password decrypts with the PC's key).
async function expectPoll(pc, request, replay) {
  const url = `${api}/v1/pc/login/${pc.loginId}/confirm`;
  const body = await until(`GET ${url} answers other than pending`, async () => {
    const res = await fetch(url, { signal: AbortSignal.timeout(WAIT) });
    const b = await res.json();
    if (res.status !== 200) throw new Error(`${res.status} ${JSON.stringify(b)}`);
    return b.status === 'pending' ? undefined : b;
  });
  const found = [];
  if (body.status !== replay.status) found.push(`status ${body.status}, the document says ${replay.status}`);
  if (body.userId !== request.payload.userId) found.push(`userId ${body.userId}, sent ${request.payload.userId}`);
  if (body.encryptedPassword !== request.payload.encryptedPassword) found.push('encryptedPassword is not the one sent');
  else if (crypto.privateDecrypt({ key: pc.keys.privateKey, ...oaep }, Buffer.from(body.encryptedPassword, 'base64')).toString() !== device.password) {
    found.push('encryptedPassword does not decrypt to the password');
  }
  if (found.length) throw new Error(`${found.join('; ')} (answer ${JSON.stringify(body)})`);
  return `poll answered ${body.status}`;
}

for (const op of document.operations().filterBySend()) {
  const channel = op.channels().all()[0];
  for (const message of op.messages().all()) {
    for (const example of message.examples().all()) {
      const replay = replayOf(message, example.name());
      await step(`${op.id()}: ${message.name()} example ${example.name()} (${replay.outcome ?? 'no outcome'})`, async () => {
        // A channel of a PC login gets a session of its own for each example (a poll consumes it).
        const pc = /\{loginId\}/.test(channel.address()) ? await pcLoginSession() : undefined;
        if (!['none', 'answer', 'results', 'pc-login-poll'].includes(replay.outcome)) {
          throw new Error(`x-replay outcome ${JSON.stringify(replay.outcome)}: this test does not know how to check it`);
        }
        if ((replay.outcome === 'answer' || replay.outcome === 'results') && !op.reply()) throw new Error('an answer is expected but the operation has no reply');
        if (replay.outcome === 'pc-login-poll' && !pc) throw new Error('a PC-login poll is expected but the channel has no {loginId}');
        const request = await publishExample(op, message, example, pc);
        if (replay.outcome === 'answer') return expectAnswer(op, request, replay);
        if (replay.outcome === 'results') return expectResults(op, request, replay);
        if (replay.outcome === 'pc-login-poll') return expectPoll(pc, request, replay);
        return 'published, no answer expected';
      });
    }
  }
}

await step('no answer came that the document does not announce', async () => {
  const stray = inbox.filter((m) => m.client === 'device');
  if (stray.length) throw new Error(stray.map(describe).join(' | '));
});

// The shared subscriptions: a probe joins the subscription a request channel names. Sharing the
// service's group, it takes some of the requests and the service the others; in another group
// (a wrong name) it would get a copy of every request the service also handles. The requests are
// a refused example of the channel (answered at once, in order of arrival: an answer to a later
// request proves that an earlier one never reached the service), each with its own "sequence";
// or, on a channel without answers, its PC-login confirmation, each for a session of its own
// (the poll shows which ones the service handled: a session still pending after a later one
// turned confirmed never reached it).
async function pollStatus(pc) {
  const res = await fetch(`${api}/v1/pc/login/${pc.loginId}/confirm`, { signal: AbortSignal.timeout(WAIT) });
  return res.status === 200 ? (await res.json()).status : `${res.status}`;
}

for (const op of document.operations().filterBySend()) {
  const channel = op.channels().all()[0];
  const subscription = channel.json()['x-service-subscription'];
  const examples = op.messages().all().flatMap((m) => m.examples().all().map((e) => ({ m, e, r: replayOf(m, e.name()) })));
  const refusal = examples.find(({ r }) => r.outcome === 'answer' && exampleNamed(messageNamed(document, r.message), r.example).payload().success === false);
  const confirmation = examples.find(({ r }) => r.outcome === 'pc-login-poll');
  const use = refusal || confirmation;
  if (!use) {
    await finish(`${op.id()}: no example shows whether the service handled it, so ${subscription} cannot be checked`);
  }
  await step(`${op.id()}: the service shares ${subscription}`, async () => {
    const name = `probe-${op.id()}`;
    const probe = await connect(name, device.uid, device.password);
    await probe.subscribeAsync(subscription, { qos: 1 });
    const answerTopic = refusal ? addressOf(op.reply().channel()) : '';
    const sessions = new Map(); // loginId → PC login session
    const probed = new Set(); // keys: "sequence" of an answered request, login id of a confirmation
    const handled = []; // in the order the requests were published
    const keyOf = (m) => (refusal ? userProperties(m.packet).sequence : m.topic.split('/')[2]);
    const collect = () => {
      for (let m; (m = take((x) => x.client === name));) probed.add(keyOf(m));
      for (let m; (m = take((x) => x.client === 'device' && x.topic === answerTopic));) handled.push(userProperties(m.packet).sequence);
    };
    // Whether the service handled a confirmation (its poll answers "confirmed", once).
    const confirmed = async (key) => {
      if (handled.includes(key)) return true;
      const status = await pollStatus(sessions.get(key));
      if (status === 'confirmed') handled.push(key);
      return status === 'confirmed';
    };
    try {
      for (let i = 1; i <= 20; i++) {
        let key;
        if (refusal) {
          key = String(900000 + i);
          await within('the broker\'s acknowledgement', probe.publishAsync(addressOf(channel), encodePayload(refusal.m, refusal.e.payload()), {
            qos: 1, properties: { userProperties: { ...(refusal.e.headers() ?? {}), sequence: key } },
          }));
        } else {
          const pc = await pcLoginSession();
          key = pc.loginId;
          sessions.set(key, pc);
          const sent = await publishExample(op, confirmation.m, confirmation.e, pc);
          if (sent.topic.split('/')[2] !== key) throw new Error(`the confirmation went to ${sent.topic}`);
        }
        await until(`request ${key} at the probe or handled by the service`, async () => {
          collect();
          return probed.has(key) || (refusal ? handled.includes(key) : await confirmed(key));
        });
        collect();
        for (const k of probed) {
          if (refusal ? handled.includes(k) : await confirmed(k)) {
            throw new Error(`the service handled request ${k}, which the probe in ${subscription} also received: the service's subscription is another one`);
          }
        }
        // A request the probe took and the service never saw, proven by a later one it handled.
        const order = [...sessions.keys()];
        const later = (a, b) => (refusal ? Number(a) > Number(b) : order.indexOf(a) > order.indexOf(b));
        const skipped = [...probed].find((k) => handled.some((h) => later(h, k)));
        if (skipped) return `request ${skipped} went to the probe only, a later one to the service`;
      }
      throw new Error(`after 20 requests the probe in ${subscription} received ${probed.size} and the service handled ${handled.length}: they do not share them`);
    } finally {
      await probe.endAsync(true).catch(() => {});
      clients.splice(clients.indexOf(probe), 1);
    }
  });
}

await finish();
