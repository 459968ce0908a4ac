// The microphone's AudioWorklet: takes the first input channel at the context's rate, low-pass
// filters and resamples it to 16 kHz, converts it to 16-bit little-endian PCM and posts it to the
// page in chunks of `chunkSamples` samples (3,200: 200 ms, 6,400 bytes), each with the peak level
// of its audio. The message 'stop' posts what is left as the last chunk (never empty: 20 ms of
// silence when nothing is left), flagged `last`, after which the processor ends.

const TAPS = 31;

// A Hann-windowed sinc low-pass below the target's Nyquist frequency, normalised to unit gain.
function lowPass(inRate, outRate) {
  const cutoff = (0.45 * outRate) / inRate;
  const h = new Float32Array(TAPS);
  const mid = (TAPS - 1) / 2;
  let sum = 0;
  for (let i = 0; i < TAPS; i++) {
    const x = i - mid;
    const sinc = x === 0 ? 2 * cutoff : Math.sin(2 * Math.PI * cutoff * x) / (Math.PI * x);
    const w = 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (TAPS - 1));
    h[i] = sinc * w;
    sum += h[i];
  }
  for (let i = 0; i < TAPS; i++) h[i] /= sum;
  return h;
}

class MicChunker extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const o = options.processorOptions || {};
    this.outRate = o.targetRate || 16000;
    this.chunkSamples = o.chunkSamples || 3200;
    this.step = sampleRate / this.outRate; // input samples per output sample
    this.taps = this.step > 1 ? lowPass(sampleRate, this.outRate) : null;
    this.history = new Float32Array(TAPS);
    this.at = 0; // where the next input sample goes in the history ring
    this.inIndex = 0; // index of the next input sample
    this.nextOut = 0; // input position of the next output sample
    this.prev = 0; // the filtered input sample before the current one
    this.newChunk();
    this.stopped = false;
    this.port.onmessage = (e) => {
      if (e.data === 'stop') this.finish();
    };
  }

  newChunk() {
    this.chunk = new DataView(new ArrayBuffer(this.chunkSamples * 2));
    this.fill = 0;
    this.peak = 0;
  }

  emit(sample) {
    const v = Math.max(-1, Math.min(1, sample));
    this.peak = Math.max(this.peak, Math.abs(v));
    this.chunk.setInt16(this.fill * 2, Math.round(v * 32767), true);
    if (++this.fill === this.chunkSamples) this.post(false);
  }

  post(last) {
    const buffer = this.chunk.buffer.slice(0, this.fill * 2);
    this.port.postMessage({ pcm: buffer, level: this.peak, last }, [buffer]);
    this.newChunk();
  }

  filtered(x) {
    if (!this.taps) return x;
    this.history[this.at] = x;
    this.at = (this.at + 1) % TAPS;
    let y = 0;
    for (let i = 0, j = this.at; i < TAPS; i++, j = (j + 1) % TAPS) y += this.taps[i] * this.history[j];
    return y;
  }

  finish() {
    if (this.stopped) return;
    this.stopped = true;
    if (this.fill === 0) {
      for (let i = 0; i < this.outRate / 50; i++) this.emit(0);
    }
    this.post(true);
  }

  process(inputs) {
    if (this.stopped) return false;
    const channel = inputs[0] && inputs[0][0];
    if (!channel) return true;
    for (let k = 0; k < channel.length; k++) {
      const x = this.filtered(channel[k]);
      const i = this.inIndex++;
      // Output samples fall between the previous input sample (i - 1) and this one.
      while (this.nextOut <= i) {
        const frac = this.nextOut - (i - 1);
        this.emit(this.prev + (x - this.prev) * frac);
        this.nextOut += this.step;
      }
      this.prev = x;
    }
    return true;
  }
}

registerProcessor('vask-mic-chunker', MicChunker);
