// One utterance from the microphone, streamed as a device streams it: `start`, then `audio`
// chunks numbered 1, 2, 3, ... of 200 ms of 16 kHz mono 16-bit PCM each, sent as they are
// recorded (without waiting for the speech service), the last one's number negated. Results
// arrive on doubao/sauc/{uid}/res: running text, then one final text (or a failure).
//
// Events: 'partial' (detail: text), 'final' (detail: { text, latencyMs, audioMs, bytes }),
// 'failed' (detail: message), 'level' (detail: 0..1), 'sent' (detail: { chunks, audioMs, bytes }).
import { newULID } from './ulid.js';

const SAMPLE_RATE = 16000;
const CHUNK_SAMPLES = SAMPLE_RATE / 5; // 200 ms: 6,400 bytes
const FINAL_WAIT_MS = 60_000; // the service closes a stream 60 s after its last chunk

export function microphoneMessage(err) {
  switch (err && err.name) {
    case 'NotAllowedError':
    case 'SecurityError':
      return 'Microphone access was denied. Allow the microphone for this page (the icon in the address bar) and press Speak again.';
    case 'NotFoundError':
    case 'OverconstrainedError':
      return 'No microphone was found. Connect one and press Speak again.';
    case 'NotReadableError':
    case 'AbortError':
      return 'The microphone is in use by another program or could not be opened.';
    default:
      return `The microphone could not be opened: ${(err && err.message) || err}`;
  }
}

export class Utterance extends EventTarget {
  constructor(broker, uid, env) {
    super();
    this.broker = broker;
    this.uid = uid;
    this.env = env;
    this.streamId = newULID();
    this.topic = `doubao/sauc/${uid}/req`;
    this.sequence = 0;
    this.bytes = 0;
    this.ended = false; // the last chunk went out
    this.over = false; // final text or failure
    this.onMessage = (e) => this.#result(e.detail);
    this.onState = () => {
      if (!this.broker.connected) this.#fail('The connection to the broker was lost: this utterance is lost. The page reconnects by itself; press Speak again once it is back.');
    };
  }

  #send(type, sequence, payload) {
    const userProperties = { stream_id: this.streamId, type, sequence: String(sequence) };
    if (this.env) userProperties.env = this.env;
    this.broker.publish(this.topic, payload, { userProperties }).catch((err) => {
      this.#fail(`Sending to the broker failed: ${err.message}`);
    });
  }

  // Opens the microphone, then sends `start` and streams. Throws with a text for the user when
  // the microphone cannot be had.
  async start() {
    if (!this.broker.connected) throw new Error('Not connected to the broker.');
    try {
      this.media = await navigator.mediaDevices.getUserMedia({
        audio: { channelCount: 1, echoCancellation: false, noiseSuppression: false, autoGainControl: false },
      });
    } catch (err) {
      throw new Error(microphoneMessage(err));
    }
    this.broker.addEventListener('message', this.onMessage);
    this.broker.addEventListener('state', this.onState);
    try {
      this.audio = new AudioContext();
      await this.audio.audioWorklet.addModule(new URL('./mic-worklet.js', import.meta.url));
      const source = this.audio.createMediaStreamSource(this.media);
      this.node = new AudioWorkletNode(this.audio, 'vask-mic-chunker', {
        numberOfInputs: 1,
        numberOfOutputs: 1,
        processorOptions: { targetRate: SAMPLE_RATE, chunkSamples: CHUNK_SAMPLES },
      });
      this.node.port.onmessage = (e) => this.#chunk(e.data);
      // A track that ends (the microphone unplugged, the permission revoked) ends the utterance.
      for (const track of this.media.getAudioTracks()) track.addEventListener('ended', () => this.stop());
      this.#send('start', 0, '');
      source.connect(this.node);
      this.node.connect(this.audio.destination); // the node writes silence; the graph must pull it
      if (this.audio.state !== 'running') await this.audio.resume();
    } catch (err) {
      this.#end();
      throw new Error(`The audio could not be set up: ${err.message || err}`);
    }
  }

  // Ends the recording: the worklet posts the rest as the last chunk.
  stop() {
    if (this.node && !this.stopping) {
      this.stopping = true;
      this.node.port.postMessage('stop');
    }
  }

  #chunk({ pcm, level, last }) {
    if (this.over || this.ended) return;
    this.sequence += 1;
    this.bytes += pcm.byteLength;
    this.dispatchEvent(new CustomEvent('level', { detail: level }));
    if (last) {
      this.lastSentAt = performance.now();
      this.ended = true;
      this.#closeAudio();
      this.finalTimer = setTimeout(
        () => this.#fail(`No final result came within ${FINAL_WAIT_MS / 1000} s of the last chunk.`),
        FINAL_WAIT_MS,
      );
    }
    this.#send('audio', last ? -this.sequence : this.sequence, new Uint8Array(pcm));
    this.dispatchEvent(
      new CustomEvent('sent', { detail: { chunks: this.sequence, audioMs: this.audioMs(), bytes: this.bytes, last } }),
    );
  }

  audioMs() {
    return (this.bytes / 2 / SAMPLE_RATE) * 1000;
  }

  #result({ topic, payload, properties }) {
    if (topic !== `doubao/sauc/${this.uid}/res` || this.over) return;
    let r;
    try {
      r = JSON.parse(new TextDecoder().decode(payload));
    } catch {
      return;
    }
    if (!r || r.stream_id !== this.streamId) return;
    if (!r.success) {
      const seq = properties.userProperties && properties.userProperties.sequence;
      const what = seq === '0' ? 'The service refused the stream' : seq ? `The service refused chunk ${seq}` : 'The speech service failed';
      this.#fail(`${what}: ${r.error || 'no reason given'}`);
      return;
    }
    if (r.is_final) {
      const latencyMs = this.ended ? Math.round(performance.now() - this.lastSentAt) : 0;
      this.#end();
      this.dispatchEvent(
        new CustomEvent('final', { detail: { text: r.text || '', latencyMs, audioMs: this.audioMs(), bytes: this.bytes } }),
      );
      return;
    }
    this.dispatchEvent(new CustomEvent('partial', { detail: r.text || '' }));
  }

  #fail(message) {
    if (this.over) return;
    this.#end();
    this.dispatchEvent(new CustomEvent('failed', { detail: message }));
  }

  #closeAudio() {
    if (this.media) for (const track of this.media.getTracks()) track.stop();
    if (this.node) this.node.port.onmessage = null;
    if (this.audio && this.audio.state !== 'closed') this.audio.close();
  }

  #end() {
    this.over = true;
    clearTimeout(this.finalTimer);
    this.#closeAudio();
    this.broker.removeEventListener('message', this.onMessage);
    this.broker.removeEventListener('state', this.onState);
  }
}
