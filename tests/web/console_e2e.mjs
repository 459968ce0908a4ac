// The web console (web/) in a real browser: headless Chromium, driven over the DevTools protocol
// by playwright-core, against the real vask-server, the development broker behind its WebSocket
// bridge (vask-web-bridge, which also serves the page) and the speech and bot stand-ins that
// devstack started (their variables must be in the environment: scripts/test exports them).
// Chromium's fake microphone plays a recorded sentence once.
//
// Steps: register -> reload (the identity survives, no clear password stored) -> speak (the
// final text holds the spoken words) -> rewrite (the stand-in's exact rewrite) -> sign in as a
// PC, confirmed by `vask-device confirm` and proven by the page's own broker login as that user
// -> a second console signs in as a PC, confirmed by the first as the phone; then what a person
// sees when the speech service refuses the stream and when the microphone is denied.
// Prints the measured figures on "figure:" lines. Screenshots of every step, the page's console
// and the server's output are kept under --artifacts when a step fails.
//
//   node console_e2e.mjs --server BIN --device BIN --root REPO --artifacts DIR
//
// Exit status 0 when every step passed, 77 (skipped) when the local services or the browser are
// missing and not required (VASK_TEST_REQUIRE_SERVICES unset), 1 otherwise.
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

import { freePort, missingServices, writeServerConfig } from '../../tools/api-check/local-services.mjs';

const run = promisify(execFile);

function option(name) {
  const i = process.argv.indexOf(`--${name}`);
  if (i < 0 || i + 1 >= process.argv.length) {
    console.error(`console_e2e: --${name} is required`);
    process.exit(2);
  }
  return process.argv[i + 1];
}
const serverBin = path.resolve(option('server'));
const deviceBin = path.resolve(option('device'));
const root = path.resolve(option('root'));
const artifacts = path.resolve(option('artifacts'));
const chromiumBin = process.env.VASK_CHROMIUM || '/usr/bin/chromium';
const env = process.env;

// The sentence scripts/dev records, and the words of it the recogniser must return.
const SENTENCE = 'what is the weather like tomorrow';
const WORDS = SENTENCE.split(' ');
const REWRITE_IN = '  make   this sentence nicer  ';
const REWRITE_OUT = 'Make this sentence nicer.';
const WAIT = 90_000; // upper bound of every wait for an event

function skipOrFail(why) {
  if (env.VASK_TEST_REQUIRE_SERVICES) {
    console.error(`console_e2e: ${why}`);
    process.exit(1);
  }
  console.error(`console_e2e: skipped, ${why}`);
  process.exit(77);
}

const missing = [...missingServices(env),
  ...['VASK_MQTT_WS_URL', 'VASK_WEB_URL', 'VASK_SAUC_URL', 'VASK_ARK_BASE_URL'].filter((v) => !env[v])];
if (missing.length) skipOrFail(`the local services' variables are missing (${missing.join(', ')}): run through scripts/test`);
if (!fs.existsSync(chromiumBin)) skipOrFail(`${chromiumBin} is missing (scripts/bootstrap installs Debian's chromium)`);
let chromium;
try {
  ({ chromium } = createRequire(path.join(root, 'web', 'package.json'))('playwright-core'));
} catch {
  skipOrFail('web/node_modules has no playwright-core (scripts/bootstrap runs npm ci in web/)');
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vask-web-e2e-'));
fs.rmSync(artifacts, { recursive: true, force: true });
fs.mkdirSync(artifacts, { recursive: true });
const children = [];
let browser;
let page;
let shot = 0;
let passed = 0;
let failed = 0;
const consoleLines = [];
const pageErrors = [];
const figures = [];

function pass(what) {
  console.log(`ok   ${what}`);
  passed++;
}

async function screenshot(name) {
  if (!page) return;
  shot++;
  await page.screenshot({ path: path.join(artifacts, `${String(shot).padStart(2, '0')}-${name}.png`), fullPage: true }).catch(() => {});
}

async function cleanup() {
  if (browser) await browser.close().catch(() => {});
  for (const c of children) {
    if (c.exitCode === null) c.kill('SIGTERM');
  }
  await Promise.all(children.map((c) => (c.exitCode === null ? new Promise((r) => c.once('exit', r)) : null)));
}

async function finish() {
  console.log(`${passed} passed, ${failed} failed`);
  await cleanup();
  if (failed === 0 && !env.VASK_KEEP_TEST_DIRS) {
    fs.rmSync(artifacts, { recursive: true, force: true });
    fs.rmSync(work, { recursive: true, force: true });
  } else {
    fs.writeFileSync(path.join(artifacts, 'page-console.log'), consoleLines.join('\n') + '\n');
    for (const f of ['server.out']) {
      if (fs.existsSync(path.join(work, f))) fs.copyFileSync(path.join(work, f), path.join(artifacts, f));
    }
    console.log(`console_e2e: screenshots, the page's console and the server's output in ${artifacts}`);
  }
  process.exit(failed === 0 ? 0 : 1);
}

// Runs one step; the first failure ends the test (later steps need the earlier ones).
async function step(name, fn) {
  try {
    await fn();
    if (pageErrors.length) throw new Error(`the page threw: ${pageErrors.join('; ')}`);
    await screenshot(name.replace(/[^a-z0-9]+/gi, '-').toLowerCase());
    pass(name);
  } catch (err) {
    failed++;
    console.log(`FAIL ${name}: ${err.message}`);
    await screenshot(`failed-${name.replace(/[^a-z0-9]+/gi, '-').toLowerCase()}`);
    if (page) {
      const texts = await page
        .evaluate(() => [...document.querySelectorAll('section')].map((s) => `${s.id}[${s.dataset.state}]: ${s.innerText.replace(/\s+/g, ' ')}`))
        .catch(() => []);
      for (const t of texts) console.log(`     ${t}`);
    }
    await finish();
  }
}

async function until(what, fn, ms = WAIT) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn().catch(() => undefined);
    if (v) return v;
    if (Date.now() > end) throw new Error(`${what}: not within ${ms / 1000} s`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// ------------------------------------------------------------------------------------------------

const wav = path.join(work, 'weather.wav');
const api = { url: '' };
const phoneIdentity = path.join(work, 'phone.json');
let wavMs = 0;
let userId = '';
let sentAtSpeak = 0;
let sentBytes = 0; // bytes of WebSocket messages the page sent (payloads, as DevTools reports them)
let sentFrames = 0;

await step('the sentence is recorded (espeak-ng, sox)', async () => {
  const raw = path.join(work, 'weather-22k.wav');
  await run('espeak-ng', ['-v', 'en-us', '-s', '140', '-w', raw, SENTENCE]);
  await run('sox', ['-q', raw, '-r', '16000', '-c', '1', '-b', '16', wav, 'pad', '0.5', '0.5']);
  const { stdout } = await run('soxi', ['-D', wav]);
  wavMs = Math.round(parseFloat(stdout) * 1000);
  if (!(wavMs > 1000)) throw new Error(`recording of ${wavMs} ms`);
});

// Starts vask-server in run/ (stopping the one before: two servers would share the speech
// subscription) with the console's origin in http.corsOrigins and `saucURL` as the speech service.
let server;
async function startServer(saucURL) {
  if (server && server.exitCode === null) {
    server.kill('SIGTERM');
    await new Promise((r) => server.once('exit', r));
  }
  const port = await freePort();
  api.url = `http://127.0.0.1:${port}`;
  const origin = new URL(env.VASK_WEB_URL).origin;
  const runDir = path.join(work, 'run');
  fs.mkdirSync(path.join(runDir, 'config'), { recursive: true });
  await writeServerConfig(root, path.join(runDir, 'config/prod.yaml'), [
    `http.address=127.0.0.1:${port}`, `http.corsOrigins=${JSON.stringify([origin])}`,
    `ark.apiKey=${env.VASK_ARK_API_KEY}`, `ark.baseURL=${env.VASK_ARK_BASE_URL}`, `ark.bots.id=${env.VASK_ARK_BOT_ID}`,
    `ark.doubao.sauc.url=${saucURL}`, `ark.doubao.sauc.resourceId=${env.VASK_SAUC_RESOURCE_ID}`,
    `ark.doubao.sauc.accessToken=${env.VASK_SAUC_ACCESS_TOKEN}`, `ark.doubao.sauc.appId=${env.VASK_SAUC_APP_ID}`,
  ], env);
  const out = fs.openSync(path.join(work, 'server.out'), 'a');
  const s = spawn(serverBin, [], { cwd: runDir, stdio: ['ignore', out, out] });
  server = s;
  let spawnError;
  s.on('error', (e) => (spawnError = e));
  children.push(s);
  // The server subscribes to its topics before it opens the HTTP listener.
  await until('the server answers /health', async () => {
    if (spawnError) throw spawnError;
    if (s.exitCode !== null) throw new Error(`the server exited with status ${s.exitCode}`);
    return (await fetch(`${api.url}/health`)).ok;
  });
}

const browserFlags = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// A page of the console in a fresh profile (no identity stored yet), its console and faults kept.
async function openConsole(b) {
  const context = await b.newContext({ viewport: { width: 1100, height: 900 } });
  const p = await context.newPage();
  p.on('console', (m) => consoleLines.push(`${m.type()}: ${m.text()}`));
  p.on('pageerror', (e) => pageErrors.push(e.message));
  // The broker's address comes from the config.json the bridge serves; the API's from the query.
  await p.goto(`${env.VASK_WEB_URL}?api=${encodeURIComponent(api.url)}`);
  await p.waitForSelector('body[data-ready="true"]', { timeout: WAIT });
  return p;
}

async function registerConsole(p) {
  await p.click('#register');
  await p.waitForSelector('#device[data-state="registered"], #device[data-state="failed"]', { timeout: WAIT });
  if ((await p.getAttribute('#device', 'data-state')) !== 'registered') throw new Error(await p.textContent('#device-error'));
  await p.waitForSelector('#broker-state[data-state="connected"]', { timeout: WAIT });
}

// Presses Speak and waits for the utterance to fail; returns the message shown.
async function speakFails(p) {
  await p.click('#speak-start');
  await p.waitForSelector('#speech[data-state="failed"], #speech[data-state="done"]', { timeout: WAIT });
  return p.textContent('#speech-error');
}

await step('the server runs with the console origin listed in http.corsOrigins', () => startServer(env.VASK_SAUC_URL));

await step('a phone registers with vask-device', async () => {
  await run(deviceBin, ['register', '--server', api.url, '--identity', phoneIdentity], { env });
});

await step('the console loads in Chromium', async () => {
  browser = await chromium.launch({
    executablePath: chromiumBin,
    headless: true,
    args: [...browserFlags, '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
      `--use-file-for-fake-audio-capture=${wav}%noloop`],
  });
  page = await openConsole(browser);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  cdp.on('Network.webSocketFrameSent', ({ response }) => {
    sentFrames++;
    sentBytes += response.opcode === 2 ? Buffer.from(response.payloadData, 'base64').length : Buffer.byteLength(response.payloadData);
  });
  const shown = await page.textContent('#api-url');
  if (shown !== api.url) throw new Error(`the page shows the API ${shown}`);
});

await step('register: a key pair, POST /v1/register, the broker login', async () => {
  await registerConsole(page);
  userId = await page.getAttribute('#device', 'data-user');
  if (!/^[0-7][0-9A-Z]{25}$/.test(userId || '')) throw new Error(`user id ${userId}`);
  const m = await page.evaluate(() => window.vaskConsole.metrics);
  figures.push(
    `page load to registered: ${Math.round(m.registeredAt)} ms (the click at ${Math.round(m.registerClickedAt)} ms, ` +
      `key pair ${Math.round(m.keyPairMs)} ms, POST /v1/register ${Math.round(m.registerRequestMs)} ms; ` +
      `broker login done at ${Math.round(m.brokerConnectedAt)} ms)`,
  );
});

await step('reload: the identity survives, kept without a clear password', async () => {
  await page.reload();
  await page.waitForSelector('body[data-ready="true"]', { timeout: WAIT });
  await page.waitForSelector('#broker-state[data-state="connected"]', { timeout: WAIT });
  const again = await page.getAttribute('#device', 'data-user');
  if (again !== userId) throw new Error(`after the reload the page is ${again}, not ${userId}`);
  const stored = await page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const open = indexedDB.open('vask-console');
        open.onerror = () => reject(open.error);
        open.onsuccess = () => {
          const get = open.result.transaction('identity').objectStore('identity').get('device');
          get.onsuccess = () => {
            const v = get.result;
            resolve({ keys: Object.keys(v).sort(), extractable: v.privateKey.extractable, type: v.privateKey.type, local: JSON.stringify(localStorage) });
          };
        };
      }),
  );
  const want = ['api', 'deviceId', 'encryptedPassword', 'privateKey', 'registeredAt', 'userId'];
  if (JSON.stringify(stored.keys) !== JSON.stringify(want)) throw new Error(`stored identity has ${stored.keys}`);
  if (stored.type !== 'private' || stored.extractable !== false) throw new Error('the stored private key is extractable');
  if (/password/i.test(stored.local)) throw new Error('localStorage holds a password');
});

await step('speak: the microphone streamed, the final text holds the spoken words', async () => {
  sentAtSpeak = sentBytes;
  const framesAtSpeak = sentFrames;
  await page.click('#speak-start');
  // The fake microphone plays the recording once, then silence: stop once all of it was sent.
  await page.waitForFunction(
    (ms) => {
      const s = document.querySelector('#speech');
      return s.dataset.state === 'failed' || (s.dataset.state === 'listening' && Number(s.dataset.sentMs || 0) >= ms);
    },
    wavMs,
    { timeout: WAIT },
  );
  if ((await page.getAttribute('#speech', 'data-state')) === 'listening') await page.click('#speak-stop');
  await page.waitForSelector('#speech[data-state="done"], #speech[data-state="failed"]', { timeout: WAIT });
  const state = await page.getAttribute('#speech', 'data-state');
  if (state !== 'done') throw new Error(`speech ${state}: ${await page.textContent('#speech-error')}`);
  const text = (await page.textContent('#transcript li .words')).toLowerCase();
  const lost = WORDS.filter((w) => !text.includes(w));
  if (lost.length) throw new Error(`the final text "${text}" lacks ${lost.join(', ')}`);
  const u = await page.evaluate(() => window.vaskConsole.metrics.lastUtterance);
  const wire = sentBytes - sentAtSpeak;
  const frames = sentFrames - framesAtSpeak;
  figures.push(`speech: final text "${u.text}"`);
  figures.push(`last chunk to final result in the browser: ${u.latencyMs} ms`);
  figures.push(
    `sent while speaking: ${Math.round(wire / (u.audioMs / 1000))} bytes/s over the WebSocket ` +
      `(${wire} bytes in ${frames} messages for ${(u.audioMs / 1000).toFixed(1)} s of audio; ` +
      `PCM alone ${Math.round(u.bytes / (u.audioMs / 1000))} bytes/s)`,
  );
});

await step('rewrite: the bot stand-in\'s exact rewrite', async () => {
  await page.fill('#rewrite-input', REWRITE_IN);
  await page.click('#rewrite-send');
  await page.waitForSelector('#rewrite[data-state="done"], #rewrite[data-state="failed"]', { timeout: WAIT });
  const out = await page.textContent('#rewrite-output');
  if (out !== REWRITE_OUT) throw new Error(`rewrite gave "${out}" (${await page.textContent('#rewrite-error')})`);
});

await step('sign in as a PC: QR code, confirmed by vask-device confirm, broker login as the phone\'s user', async () => {
  await page.click('#pc-start');
  await page.waitForSelector('#pc[data-state="waiting"]', { timeout: WAIT });
  const loginId = await page.getAttribute('#pc', 'data-login-id');
  const qr = await page.evaluate(() => document.querySelector('#pc-qr img')?.naturalWidth || 0);
  if (!qr) throw new Error('no QR code shown');
  await screenshot('pc-sign-in-code-shown');
  await run(deviceBin, ['confirm', '--identity', phoneIdentity, loginId], { env });
  await page.waitForSelector('#pc[data-state="signed-in"], #pc[data-state="failed"]', { timeout: WAIT });
  const state = await page.getAttribute('#pc', 'data-state');
  if (state !== 'signed-in') throw new Error(`PC sign-in ${state}: ${await page.textContent('#pc-error')}`);
  const phone = JSON.parse(fs.readFileSync(phoneIdentity, 'utf8')).userId;
  const signedIn = await page.getAttribute('#pc', 'data-user');
  if (signedIn !== phone) throw new Error(`signed in as ${signedIn}, the phone is ${phone}`);
});

await step('a second console signs in as a PC, confirmed by this one as the phone', async () => {
  const pcPage = await openConsole(browser);
  try {
    await pcPage.click('#pc-start');
    await pcPage.waitForSelector('#pc[data-state="waiting"], #pc[data-state="failed"]', { timeout: WAIT });
    const loginId = await pcPage.getAttribute('#pc', 'data-login-id');
    if (!loginId) throw new Error(`no login id: ${await pcPage.textContent('#pc-error')}`);
    await page.fill('#phone-login-id', loginId);
    await page.click('#phone-form button[type="submit"]');
    await page.waitForSelector('#phone[data-state="found"], #phone[data-state="failed"]', { timeout: WAIT });
    await page.click('#phone-confirm');
    await page.waitForSelector('#phone[data-state="confirmed"], #phone[data-state="failed"]', { timeout: WAIT });
    if ((await page.getAttribute('#phone', 'data-state')) !== 'confirmed') throw new Error(await page.textContent('#phone-error'));
    await pcPage.waitForSelector('#pc[data-state="signed-in"], #pc[data-state="failed"]', { timeout: WAIT });
    const signedIn = await pcPage.getAttribute('#pc', 'data-user');
    if (signedIn !== userId) throw new Error(`the PC console is ${signedIn} (${await pcPage.textContent('#pc-error')}), the phone ${userId}`);
  } finally {
    await pcPage.context().close();
  }
});

await step('a refused start is shown as the service\'s refusal', async () => {
  // The same page and identity against a server whose speech service refuses connections.
  await startServer(`ws://127.0.0.1:${await freePort()}/api/v3/sauc/bigmodel`);
  const message = await speakFails(page);
  if (!/^The service refused the stream: create doubao connection: /.test(message)) throw new Error(`shown: ${message}`);
});

await step('a denied microphone is shown as such', async () => {
  // Another browser whose permission prompts are answered no.
  const denying = await chromium.launch({
    executablePath: chromiumBin,
    headless: true,
    args: [...browserFlags, '--use-fake-device-for-media-stream', '--deny-permission-prompts'],
  });
  try {
    const p = await openConsole(denying);
    await registerConsole(p);
    const message = await speakFails(p);
    if (!/^Microphone access was denied/.test(message)) throw new Error(`shown: ${message}`);
  } finally {
    await denying.close();
  }
});

for (const f of figures) console.log(`figure: ${f}`);
await finish();
