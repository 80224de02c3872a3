// Starts kvoril on ephemeral loopback ports for the client scripts and the benchmarks; `url`
// resolves with the REST base URL once the server says it listens. `wrap` is a command the binary
// runs under (["taskset", "-c", "3"]), which must exec it so the child's pid stays the server's.
import { spawn } from 'node:child_process';
import http from 'node:http';
import { join } from 'node:path';

export function startServer(binary, dir, extra = [], wrap = []) {
  const command = wrap.length > 0 ? wrap[0] : binary;
  const child = spawn(command, [...wrap.slice(1), ...(wrap.length > 0 ? [binary] : []), '--data-dir', join(dir, 'data'), '--rest-port', '0',
    '--quic-port', '0', '--prometheus-port', '0', ...extra], { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  const url = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no REST listener within 30 s:\n' + log)), 30000);
    child.stderr.on('data', (chunk) => {
      log += chunk;
      const m = /REST endpoint listening on (http:\/\/127\.0\.0\.1:\d+)\//.exec(log);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
      if (log.length > 1 << 20) log = log.slice(-65536);
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`kvoril exited with ${code}:\n${log}`));
    });
  });
  return { child, url };
}

// POSTs a JSON body over `agent`; resolves with the status and the body text.
export function postJson(agent, base, path, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(base + path, { method: 'POST', agent, headers: { 'Content-Type': 'application/json' } },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
      });
    req.on('error', reject);
    req.end(body);
  });
}
