// The console's page: wires the sections to the modules. Every section shows its state in a
// data-state attribute (and the texts a person reads); window.vaskConsole.metrics holds the
// page's own timings.
import qrcode from 'qrcode-generator';
import { register, APIError } from './api.js';
import { Broker } from './broker.js';
import { clearSavedSettings, loadSettings, saveSettings } from './config.js';
import { describeDevice } from './device.js';
import { decryptText, newKeyPair, publicKeyBase64 } from './keys.js';
import { rewrite } from './optimize.js';
import { confirmPC, lookUpPC, PCSignIn } from './pclogin.js';
import { Utterance } from './speech.js';
import { forgetIdentity, loadIdentity, saveIdentity } from './store.js';
import { isPlainID, newULID } from './ulid.js';

const $ = (id) => document.getElementById(id);
const metrics = {};
window.vaskConsole = { metrics };

let settings;
let identity; // { userId, encryptedPassword, privateKey (non-extractable CryptoKey), deviceId, api, registeredAt }
let broker; // the registered device's connection
let utterance;
let pc;
let phonePC; // the PC a phone confirmation is for: { loginId, publicKey }

function setState(section, state) {
  $(section).dataset.state = state;
}

function show(id, text) {
  $(id).textContent = text;
}

function errorText(err) {
  if (err instanceof APIError && err.requestId) return `${err.message} (request id ${err.requestId})`;
  return (err && err.message) || String(err);
}

// ---------------------------------------------------------------- settings

function showSettings() {
  show('api-url', settings.api);
  const form = $('settings-form');
  form.api.value = settings.api;
  form.broker.value = settings.broker;
  form.env.value = settings.env;
}

$('settings-form').addEventListener('submit', (e) => {
  e.preventDefault();
  const form = e.target;
  try {
    settings = saveSettings({ api: form.api.value.trim(), broker: form.broker.value.trim(), env: form.env.value.trim() });
    show('settings-error', '');
    location.reload();
  } catch (err) {
    show('settings-error', errorText(err));
  }
});

$('settings-reset').addEventListener('click', () => {
  clearSavedSettings();
  location.reload();
});

// ---------------------------------------------------------------- the device and its broker connection

const BROKER_TEXT = {
  connecting: 'connecting…',
  connected: 'connected',
  reconnecting: 'reconnecting…',
  lost: 'connection lost, reconnecting…',
  refused: 'login refused',
  closed: 'not connected',
};

function showBroker(state) {
  const el = $('broker-state');
  el.dataset.state = state;
  el.textContent = BROKER_TEXT[state] || state;
  const usable = state === 'connected';
  $('speak-start').disabled = !usable || !!utterance;
  $('rewrite-send').disabled = !usable;
  $('phone-confirm').disabled = !usable || !phonePC;
}

function showIdentity() {
  const el = $('device');
  if (identity) {
    el.dataset.user = identity.userId;
    show('device-text', `Registered as ${identity.userId} (device ${identity.deviceId}).`);
  } else {
    delete el.dataset.user;
    show('device-text', 'Not registered: register this browser as a device to speak and rewrite text.');
  }
  $('register').disabled = !!identity;
  $('forget').disabled = !identity;
}

async function connectBroker() {
  if (broker) broker.close();
  // The password exists in clear only here, on its way into the MQTT CONNECT.
  const password = await decryptText(identity.privateKey, identity.encryptedPassword);
  broker = new Broker(settings.broker, identity.userId, password);
  const mine = broker;
  showBroker(broker.state);
  broker.addEventListener('state', () => {
    if (mine === broker) showBroker(mine.state);
    if (mine.state === 'refused') {
      show('device-error', `${mine.refusal}. The service may have been reset since this browser registered: forget the identity and register again.`);
    }
  });
  await broker.waitConnected();
  await broker.subscribe(`doubao/sauc/${identity.userId}/res`);
  await broker.subscribe(`doubao/optimize/${identity.userId}/res`);
  metrics.brokerConnectedAt ??= performance.now();
}

async function registerDevice() {
  setState('device', 'registering');
  show('device-error', '');
  $('register').disabled = true;
  try {
    const started = performance.now();
    const keys = await newKeyPair();
    const publicKey = await publicKeyBase64(keys.publicKey);
    const device = describeDevice();
    const sent = performance.now();
    // The id carries the time: the service takes it only within a minute of its clock.
    const answer = await register(settings.api, newULID(), device, publicKey);
    Object.assign(metrics, { registerClickedAt: started, keyPairMs: sent - started, registerRequestMs: performance.now() - sent });
    if (!isPlainID(answer.id)) throw new Error('the service answered without a valid id');
    if (answer.alg !== 'RSA-OAEP-SHA256') throw new Error(`unsupported password algorithm ${JSON.stringify(answer.alg)}`);
    // Decrypting once proves the answer fits the key before it is kept.
    await decryptText(keys.privateKey, answer.encryptedPassword);
    identity = {
      userId: answer.id,
      encryptedPassword: answer.encryptedPassword,
      privateKey: keys.privateKey,
      deviceId: device.deviceId,
      api: settings.api,
      registeredAt: Date.now(),
    };
    await saveIdentity(identity);
    metrics.registeredAt = performance.now();
  } catch (err) {
    setState('device', 'failed');
    show('device-error', `Registration failed: ${errorText(err)}`);
    showIdentity();
    return;
  }
  setState('device', 'registered');
  showIdentity();
  try {
    await connectBroker();
  } catch (err) {
    show('device-error', `Registered, but the broker login failed: ${errorText(err)}`);
  }
}

$('register').addEventListener('click', registerDevice);

$('forget').addEventListener('click', async () => {
  if (utterance) utterance.stop();
  if (broker) broker.close();
  broker = undefined;
  identity = undefined;
  await forgetIdentity();
  setState('device', 'none');
  show('device-error', '');
  showIdentity();
  showBroker('closed');
});

// ---------------------------------------------------------------- speaking

function addTranscript(text, latencyMs) {
  const li = document.createElement('li');
  li.dataset.latency = String(latencyMs);
  const words = document.createElement('span');
  words.className = 'words';
  words.textContent = text || '(nothing recognised)';
  const meta = document.createElement('span');
  meta.className = 'meta';
  meta.textContent = `${latencyMs} ms from the last chunk to the final result`;
  li.append(words, meta);
  $('transcript').prepend(li);
}

async function startSpeaking() {
  if (!broker || !broker.connected || utterance) return;
  show('speech-error', '');
  show('partial', '');
  const u = new Utterance(broker, identity.userId, settings.env);
  utterance = u;
  setState('speech', 'starting');
  $('speak-start').disabled = true;
  const finish = (state) => {
    if (utterance === u) utterance = undefined;
    setState('speech', state);
    $('speak-stop').disabled = true;
    $('level').value = 0;
    showBroker(broker ? broker.state : 'closed');
  };
  u.addEventListener('level', (e) => ($('level').value = e.detail));
  u.addEventListener('sent', (e) => {
    const { chunks, audioMs, bytes, last } = e.detail;
    $('speech').dataset.sentMs = String(Math.round(audioMs));
    show('speech-sent', `${(audioMs / 1000).toFixed(1)} s sent (${chunks} chunks, ${bytes} bytes)`);
    if (last) {
      metrics.lastChunkAt = performance.now();
      setState('speech', 'finishing');
    }
  });
  u.addEventListener('partial', (e) => show('partial', e.detail));
  u.addEventListener('final', (e) => {
    const { text, latencyMs, audioMs, bytes } = e.detail;
    metrics.lastUtterance = { text, latencyMs, audioMs, bytes };
    show('partial', '');
    addTranscript(text, latencyMs);
    finish('done');
  });
  u.addEventListener('failed', (e) => {
    show('speech-error', e.detail);
    finish('failed');
  });
  try {
    await u.start();
    if (!u.over) {
      setState('speech', 'listening');
      $('speak-stop').disabled = false;
    }
  } catch (err) {
    show('speech-error', errorText(err));
    finish('failed');
  }
}

$('speak-start').addEventListener('click', startSpeaking);
$('speak-stop').addEventListener('click', () => {
  $('speak-stop').disabled = true;
  if (utterance) utterance.stop();
});

// ---------------------------------------------------------------- rewriting

$('rewrite-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  if (!broker || !broker.connected) return;
  const text = $('rewrite-input').value;
  setState('rewrite', 'busy');
  show('rewrite-error', '');
  show('rewrite-output', '');
  $('rewrite-send').disabled = true;
  try {
    show('rewrite-output', await rewrite(broker, identity.userId, settings.env, text));
    setState('rewrite', 'done');
  } catch (err) {
    show('rewrite-error', errorText(err));
    setState('rewrite', 'failed');
  } finally {
    $('rewrite-send').disabled = !broker || !broker.connected;
  }
});

// ---------------------------------------------------------------- signing in as a PC

function resetPC() {
  $('pc-qr').replaceChildren();
  show('pc-login-id', '');
  show('pc-text', '');
  show('pc-error', '');
  delete $('pc').dataset.loginId;
  delete $('pc').dataset.user;
}

$('pc-start').addEventListener('click', () => {
  if (pc) pc.cancel();
  resetPC();
  const p = new PCSignIn(settings);
  pc = p;
  setState('pc', 'creating');
  $('pc-cancel').disabled = false;
  p.addEventListener('code', (e) => {
    const loginId = e.detail;
    const qr = qrcode(0, 'M');
    qr.addData(loginId);
    qr.make();
    const img = document.createElement('img');
    img.src = qr.createDataURL(5, 10);
    img.alt = `QR code of the login id ${loginId}`;
    $('pc-qr').replaceChildren(img);
    $('pc').dataset.loginId = loginId;
    show('pc-login-id', loginId);
    show('pc-text', `Scan the code with the phone app, or run: vask-device confirm ${loginId}. Waiting for the phone…`);
    setState('pc', 'waiting');
  });
  p.addEventListener('confirmed', (e) => {
    $('pc-qr').replaceChildren(); // the code is used up
    show('pc-text', `Confirmed for ${e.detail}; logging in to the broker…`);
    setState('pc', 'confirmed');
  });
  p.addEventListener('signed-in', (e) => {
    const b = e.detail;
    $('pc').dataset.user = b.username;
    show('pc-text', `Signed in: logged in to the broker as ${b.username}.`);
    setState('pc', 'signed-in');
    b.addEventListener('state', () => {
      if (pc === p && b.state !== 'connected') show('pc-text', `Signed in as ${b.username}; broker ${BROKER_TEXT[b.state] || b.state}`);
      else if (pc === p) show('pc-text', `Signed in: logged in to the broker as ${b.username}.`);
    });
  });
  p.addEventListener('failed', (e) => {
    show('pc-error', e.detail);
    setState('pc', 'failed');
  });
  p.run();
});

$('pc-cancel').addEventListener('click', () => {
  if (pc) pc.cancel();
  pc = undefined;
  resetPC();
  setState('pc', 'idle');
  $('pc-cancel').disabled = true;
});

// ---------------------------------------------------------------- confirming a PC, as the phone

$('phone-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  phonePC = undefined;
  show('phone-error', '');
  show('phone-pc', '');
  const loginId = $('phone-login-id').value.trim();
  setState('phone', 'looking-up');
  try {
    const d = await lookUpPC(settings, loginId);
    phonePC = { loginId, publicKey: String(d.publicKey || '') };
    const what = [d.deviceModel, [d.os, d.osVersion].filter(Boolean).join(' ')].filter(Boolean).join(', ');
    show('phone-pc', `A PC asks to sign in: ${what || 'unknown model'}, address ${d.pcIP || 'unknown'}.`);
    setState('phone', 'found');
  } catch (err) {
    show('phone-error', errorText(err));
    setState('phone', 'failed');
  }
  showBroker(broker ? broker.state : 'closed');
});

$('phone-confirm').addEventListener('click', async () => {
  if (!phonePC || !broker || !identity) return;
  try {
    const password = await decryptText(identity.privateKey, identity.encryptedPassword);
    await confirmPC(broker, identity.userId, password, phonePC.loginId, phonePC.publicKey);
    show('phone-pc', `Confirmed: the PC signs in as ${identity.userId} at its next poll.`);
    setState('phone', 'confirmed');
  } catch (err) {
    show('phone-error', errorText(err));
    setState('phone', 'failed');
  }
  phonePC = undefined;
  showBroker(broker.state);
});

// ---------------------------------------------------------------- start

async function main() {
  try {
    settings = await loadSettings();
  } catch (err) {
    show('settings-error', errorText(err));
    $('settings').open = true;
    return;
  }
  showSettings();
  showBroker('closed');
  $('pc-cancel').disabled = true;
  $('pc-start').disabled = false;
  try {
    identity = await loadIdentity();
  } catch (err) {
    show('device-error', `The stored identity cannot be read: ${errorText(err)}`);
  }
  showIdentity();
  setState('device', identity ? 'registered' : 'none');
  if (identity) {
    try {
      await connectBroker();
    } catch (err) {
      show('device-error', errorText(err));
    }
  }
  document.body.dataset.ready = 'true';
}

main();
