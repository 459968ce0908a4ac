// Text rewriting: one request on doubao/optimize/{uid}/req ({"request_id", "text"}, JSON, with a
// "sequence" user property), answered on doubao/optimize/{uid}/res with the same request_id (or,
// for a request the service could not read, with no request_id and our sequence).
import { newULID } from './ulid.js';

const ANSWER_WAIT_MS = 30_000; // the service gives up on the bot after 20 s
let sequence = 0;

export function rewrite(broker, uid, env, text) {
  const requestId = newULID();
  const seq = String(++sequence);
  const resTopic = `doubao/optimize/${uid}/res`;
  return new Promise((resolve, reject) => {
    const onMessage = ({ detail: { topic, payload, properties } }) => {
      if (topic !== resTopic) return;
      let a;
      try {
        a = JSON.parse(new TextDecoder().decode(payload));
      } catch {
        return;
      }
      const ours =
        a && (a.request_id === requestId || (!a.request_id && properties.userProperties?.sequence === seq));
      if (!ours) return;
      done();
      if (a.success) resolve(a.text || '');
      else reject(new Error(`The service could not rewrite the text: ${a.error || 'no reason given'}`));
    };
    const timer = setTimeout(() => {
      done();
      reject(new Error(`No answer within ${ANSWER_WAIT_MS / 1000} s.`));
    }, ANSWER_WAIT_MS);
    const done = () => {
      clearTimeout(timer);
      broker.removeEventListener('message', onMessage);
    };
    broker.addEventListener('message', onMessage);
    const userProperties = { sequence: seq };
    if (env) userProperties.env = env;
    broker
      .publish(`doubao/optimize/${uid}/req`, JSON.stringify({ request_id: requestId, text }), {
        contentType: 'application/json',
        userProperties,
      })
      .catch((err) => {
        done();
        reject(new Error(`Sending to the broker failed: ${err.message}`));
      });
  });
}
