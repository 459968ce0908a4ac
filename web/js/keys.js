// RSA-OAEP (SHA-256, 2048 bits) with WebCrypto: the key pair whose public half the service
// encrypts the broker password for. The private key is made non-extractable: the page can
// decrypt with it (also after a reload, from IndexedDB) but no script can read it out.

const RSA_OAEP = {
  name: 'RSA-OAEP',
  modulusLength: 2048,
  publicExponent: new Uint8Array([1, 0, 1]),
  hash: 'SHA-256',
};

export function bytesToBase64(bytes) {
  let s = '';
  const b = new Uint8Array(bytes);
  for (let i = 0; i < b.length; i += 0x8000) s += String.fromCharCode(...b.subarray(i, i + 0x8000));
  return btoa(s);
}

export function base64ToBytes(text) {
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

// A new key pair; `privateKey.extractable` is false.
export async function newKeyPair() {
  return crypto.subtle.generateKey(RSA_OAEP, false, ['encrypt', 'decrypt']);
}

// Base64 of the public key's SubjectPublicKeyInfo DER: what X-Client-Public-Key and the PC
// login's publicKey carry.
export async function publicKeyBase64(publicKey) {
  return bytesToBase64(await crypto.subtle.exportKey('spki', publicKey));
}

// The text encrypted for this key (base64 of the RSA-OAEP ciphertext).
export async function decryptText(privateKey, base64) {
  const plain = await crypto.subtle.decrypt({ name: 'RSA-OAEP' }, privateKey, base64ToBytes(base64));
  return new TextDecoder().decode(plain);
}

// Encrypts `text` for a public key given as base64 DER (SubjectPublicKeyInfo) or as a PEM
// "PUBLIC KEY" block, as the service hands out a PC's key. Returns base64.
export async function encryptFor(publicKeyText, text) {
  let body = publicKeyText.trim();
  if (body.startsWith('-----BEGIN RSA PUBLIC KEY-----')) {
    throw new Error('the PC sent a PKCS#1 key, which this page cannot use');
  }
  body = body.replace(/-----(BEGIN|END) PUBLIC KEY-----/g, '').replace(/\s+/g, '');
  const key = await crypto.subtle.importKey('spki', base64ToBytes(body), { name: 'RSA-OAEP', hash: 'SHA-256' }, false, [
    'encrypt',
  ]);
  const cipher = await crypto.subtle.encrypt({ name: 'RSA-OAEP' }, key, new TextEncoder().encode(text));
  return bytesToBase64(cipher);
}
