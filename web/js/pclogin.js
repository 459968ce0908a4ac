// PC login, both ends.
//
// As the PC: a key pair of its own, POST /v1/pc/login, the login id shown as a QR code, the
// confirmation polled every 1.5 s until a phone confirms (or the session's 300 s end), then the
// password decrypted with the PC's key and the broker login as the confirmed user.
//
// As the phone: the PC's description and key from GET .../device, the own broker password
// encrypted for that key and published on pc/login/{loginId}/confirm.
import { pcLoginCreate, pcLoginDevice, pcLoginPoll, APIError } from './api.js';
import { describeDevice } from './device.js';
import { decryptText, encryptFor, newKeyPair, publicKeyBase64 } from './keys.js';
import { isPlainID, newULID } from './ulid.js';
import { Broker } from './broker.js';

const POLL_MS = 1500;
const SESSION_MS = 300_000;

// Events: 'code' (detail: loginId), 'confirmed' (detail: userId), 'signed-in' (detail: Broker),
// 'failed' (detail: message).
export class PCSignIn extends EventTarget {
  constructor(settings) {
    super();
    this.settings = settings;
    this.cancelled = false;
  }

  async run() {
    try {
      const keys = await newKeyPair();
      const answer = await pcLoginCreate(this.settings.api, newULID(), describeDevice(), await publicKeyBase64(keys.publicKey));
      if (!isPlainID(answer.loginId)) throw new Error('the service answered without a valid login id');
      this.loginId = answer.loginId;
      this.dispatchEvent(new CustomEvent('code', { detail: this.loginId }));
      const giveUp = performance.now() + SESSION_MS;
      let confirmed;
      while (!confirmed) {
        await new Promise((r) => setTimeout(r, POLL_MS));
        if (this.cancelled) return;
        if (performance.now() > giveUp) throw new Error('No phone confirmed the sign-in before the code expired.');
        let poll;
        try {
          poll = await pcLoginPoll(this.settings.api, this.loginId);
        } catch (err) {
          if (err instanceof APIError && err.status === 404) throw new Error('The sign-in code expired before a phone confirmed it.');
          throw err;
        }
        if (poll.status === 'confirmed') confirmed = poll;
        else if (poll.status !== 'pending') throw new Error(`unexpected status ${JSON.stringify(poll.status)}`);
      }
      if (!isPlainID(confirmed.userId)) throw new Error('the confirmation carries no valid user id');
      this.dispatchEvent(new CustomEvent('confirmed', { detail: confirmed.userId }));
      const password = await decryptText(keys.privateKey, confirmed.encryptedPassword);
      const broker = new Broker(this.settings.broker, confirmed.userId, password);
      await broker.waitConnected();
      if (this.cancelled) {
        broker.close();
        return;
      }
      this.broker = broker;
      this.dispatchEvent(new CustomEvent('signed-in', { detail: broker }));
    } catch (err) {
      if (!this.cancelled) this.dispatchEvent(new CustomEvent('failed', { detail: err.message || String(err) }));
    }
  }

  cancel() {
    this.cancelled = true;
    if (this.broker) this.broker.close();
  }
}

// The PC that asks: its model, system and address, and its public key.
export async function lookUpPC(settings, loginId) {
  if (!isPlainID(loginId)) throw new Error('A login id is 26 letters and digits.');
  return pcLoginDevice(settings.api, loginId);
}

// Confirms as the phone's user: `password` is the phone's own broker password, in memory only.
export async function confirmPC(broker, userId, password, loginId, pcPublicKey) {
  if (!isPlainID(loginId)) throw new Error('A login id is 26 letters and digits.');
  const encryptedPassword = await encryptFor(pcPublicKey, password);
  await broker.publish(`pc/login/${loginId}/confirm`, JSON.stringify({ userId, encryptedPassword }));
}
