// One MQTT 5 connection over WebSocket as one broker account (a device's user id and password).
// mqtt.js keeps it up (it reconnects every 2 s after a loss and subscribes again); a login the
// broker refuses ends it for good. State changes and messages are events:
//   'state'   detail: 'connecting' | 'connected' | 'reconnecting' | 'lost' | 'refused' | 'closed'
//   'message' detail: { topic, payload (Uint8Array), properties }
import { connect } from 'mqtt';

// CONNACK reason codes that mean the account itself was refused: retrying cannot help.
const REFUSED = new Set([4, 5, 134, 135, 138, 140]);

export class Broker extends EventTarget {
  constructor(url, username, password) {
    super();
    this.url = url;
    this.username = username;
    this.state = 'connecting';
    this.refusal = '';
    this.client = connect(url, {
      protocolVersion: 5,
      username,
      password,
      clientId: `vask-web-${username.slice(-8)}-${Math.random().toString(16).slice(2, 10)}`,
      clean: true,
      keepalive: 30,
      connectTimeout: 10_000,
      reconnectPeriod: 2_000,
      resubscribe: true,
    });
    this.client.on('connect', () => this.#setState('connected'));
    this.client.on('reconnect', () => this.#setState('reconnecting'));
    this.client.on('offline', () => this.#setState('lost'));
    this.client.on('close', () => {
      if (this.state === 'connected') this.#setState('lost');
    });
    this.client.on('error', (err) => {
      if (REFUSED.has(err && err.code)) {
        this.refusal = `the broker refused the login of ${username} (${err.message})`;
        this.client.end(true);
        this.#setState('refused');
      }
    });
    this.client.on('message', (topic, payload, packet) => {
      const detail = { topic, payload: new Uint8Array(payload), properties: packet.properties || {} };
      this.dispatchEvent(new CustomEvent('message', { detail }));
    });
  }

  #setState(state) {
    if (this.state === state || this.state === 'refused' || this.state === 'closed') return;
    this.state = state;
    this.dispatchEvent(new CustomEvent('state', { detail: state }));
  }

  get connected() {
    return this.state === 'connected';
  }

  // Resolves once connected; rejects when the login is refused or no connection comes in `ms`.
  waitConnected(ms = 15_000) {
    if (this.state === 'connected') return Promise.resolve();
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => done(new Error(`no connection to the broker at ${this.url} within ${ms / 1000} s`)), ms);
      const onState = () => {
        if (this.state === 'connected') done();
        else if (this.state === 'refused' || this.state === 'closed') done(new Error(this.refusal || 'closed'));
      };
      const done = (err) => {
        clearTimeout(timer);
        this.removeEventListener('state', onState);
        if (err) reject(err);
        else resolve();
      };
      this.addEventListener('state', onState);
    });
  }

  subscribe(filter) {
    return this.client.subscribeAsync(filter, { qos: 1 });
  }

  // QoS 1. The returned promise settles with the broker's PUBACK; callers that stream (speech)
  // do not wait for it: mqtt.js sends the publishes in the order they are made.
  publish(topic, payload, { contentType, userProperties } = {}) {
    const properties = {};
    if (contentType) properties.contentType = contentType;
    if (userProperties) properties.userProperties = userProperties;
    return this.client.publishAsync(topic, payload, { qos: 1, properties });
  }

  close() {
    this.#setState('closed');
    this.client.end(true);
  }
}
