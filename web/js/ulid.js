// ULIDs: 48 bits of Unix time in milliseconds and 80 random bits, in Crockford's base 32
// (26 characters). The service takes them as user ids, stream ids, request ids and login ids.
const ALPHABET = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';

export function newULID(now = Date.now()) {
  let out = '';
  let t = now;
  for (let i = 0; i < 10; i++) {
    out = ALPHABET[t % 32] + out;
    t = Math.floor(t / 32);
  }
  const random = crypto.getRandomValues(new Uint8Array(16));
  for (let i = 0; i < 16; i++) out += ALPHABET[random[i] % 32];
  return out;
}

// An id from the service or the user that goes into a URL path or an MQTT topic: 26 letters and
// digits, the first at most '7' (what the service itself accepts as a ULID).
export function isPlainID(s) {
  return typeof s === 'string' && /^[0-7][0-9A-Za-z]{25}$/.test(s);
}
