// What the checks that run the real binary share: the local services scripts/test started (their
// addresses come in the environment tools/devstack/devstack writes), a free loopback port, and
// the configuration file of a server that uses them.
import { execFile } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import { promisify } from 'node:util';

// The variables without which no server can start; the rest (passwords, database name) go with them.
const NEEDED = ['VASK_PG_HOST', 'VASK_PG_PORT', 'VASK_REDIS_ADDR', 'VASK_MQTT_ADDR', 'VASK_EMQX_API_ADDR'];

// The names of the needed variables that `env` lacks (empty when the services are there).
export function missingServices(env = process.env) {
  return NEEDED.filter((v) => !env[v]);
}

// Exits when the services are missing: status 1 when scripts/test requires them
// (VASK_TEST_REQUIRE_SERVICES), else 77, which CTest reports as skipped.
export function requireServices(tool, env = process.env) {
  const missing = missingServices(env);
  if (!missing.length) return;
  const why = `the local services' variables are missing (${missing.join(', ')}): run through scripts/test`;
  console.error(`${tool}: ${env.VASK_TEST_REQUIRE_SERVICES ? '' : 'skipped, '}${why}`);
  process.exit(env.VASK_TEST_REQUIRE_SERVICES ? 1 : 77);
}

// A TCP port nothing listens on at the moment.
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

// Writes `file` from config/prod.example.yaml with the local services filled in, then `settings`
// ("key.path=value" each, applied after them, so they may override).
export async function writeServerConfig(root, file, settings, env = process.env) {
  const services = [
    `redis.address=${env.VASK_REDIS_ADDR}`, `redis.password=${env.VASK_REDIS_PASSWORD || ''}`,
    `postgresql.address=${env.VASK_PG_HOST}:${env.VASK_PG_PORT}`, `postgresql.db=${env.VASK_PG_DB}`,
    `postgresql.user=${env.VASK_PG_USER}`, `postgresql.password=${env.VASK_PG_PASSWORD}`,
    `mqtt5.address=${env.VASK_MQTT_ADDR}`, `mqtt5.username=${env.VASK_MQTT_USER}`, `mqtt5.password=${env.VASK_MQTT_PASSWORD}`,
    `emqxAPI.address=${env.VASK_EMQX_API_ADDR}`, `emqxAPI.username=${env.VASK_EMQX_API_KEY}`,
    `emqxAPI.password=${env.VASK_EMQX_API_SECRET}`, `emqxAPI.id=${env.VASK_EMQX_AUTHN_ID}`,
  ];
  await promisify(execFile)(path.join(root, 'tools/devstack/render-config'),
    [path.join(root, 'config/prod.example.yaml'), file, ...services, ...settings]);
}
