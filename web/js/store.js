// The registered identity, kept in IndexedDB so that it survives a reload: the user id, the
// broker password as the service sent it (encrypted for our key), the non-extractable private
// key itself (a CryptoKey, stored as the browser stores keys) and the device id. The password is
// never stored in clear: it is decrypted when the page logs in to the broker.

const DB = 'vask-console';
const STORE = 'identity';
const KEY = 'device';

function openDB() {
  return new Promise((resolve, reject) => {
    const req = indexedDB.open(DB, 1);
    req.onupgradeneeded = () => req.result.createObjectStore(STORE);
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

async function run(mode, fn) {
  const db = await openDB();
  try {
    return await new Promise((resolve, reject) => {
      const tx = db.transaction(STORE, mode);
      const req = fn(tx.objectStore(STORE));
      tx.oncomplete = () => resolve(req.result);
      tx.onerror = () => reject(tx.error);
      tx.onabort = () => reject(tx.error);
    });
  } finally {
    db.close();
  }
}

export function loadIdentity() {
  return run('readonly', (s) => s.get(KEY));
}

export function saveIdentity(identity) {
  return run('readwrite', (s) => s.put(identity, KEY));
}

export function forgetIdentity() {
  return run('readwrite', (s) => s.delete(KEY));
}
