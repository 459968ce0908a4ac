// The service's HTTP API, called across origins: the API answers this page's origin when it is
// listed in the service's http.corsOrigins.

export class APIError extends Error {
  constructor(status, message, requestId) {
    super(message);
    this.status = status;
    this.requestId = requestId;
  }
}

async function call(api, method, path, { body, headers = {} } = {}) {
  const init = { method, headers: { ...headers }, mode: 'cors', cache: 'no-store' };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers['Content-Type'] = 'application/json';
  }
  let res;
  try {
    res = await fetch(api + path, init);
  } catch (e) {
    throw new APIError(
      0,
      `the API at ${api} cannot be reached (is the server running, and does its http.corsOrigins list ${location.origin}?)`,
    );
  }
  const requestId = res.headers.get('X-Request-Id') || '';
  const text = await res.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    json = undefined;
  }
  if (!res.ok) {
    const reason = (json && typeof json.error === 'string' && json.error) || text.trim() || res.statusText;
    throw new APIError(res.status, `${res.status}: ${reason}`, requestId);
  }
  if (json === undefined || json === null || typeof json !== 'object') {
    throw new APIError(res.status, 'the API answered something other than a JSON object', requestId);
  }
  return json;
}

export function register(api, id, device, publicKey) {
  return call(api, 'POST', '/v1/register', { body: { id, device }, headers: { 'X-Client-Public-Key': publicKey } });
}

export function pcLoginCreate(api, id, device, publicKey) {
  return call(api, 'POST', '/v1/pc/login', { body: { id, device, publicKey } });
}

// loginId must have passed isPlainID: it goes into the path as it is.
export function pcLoginPoll(api, loginId) {
  return call(api, 'GET', `/v1/pc/login/${loginId}/confirm`);
}

export function pcLoginDevice(api, loginId) {
  return call(api, 'GET', `/v1/pc/login/${loginId}/device`);
}
