// The QR image decodes, with zbarimg, to the base URL of the host each request came through.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import http from 'node:http';
import { port, token, oddPort, oddToken, baseURL, queryEncode } from './common.mjs';

function fetchQR(port, token, host) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port, path: `/qr.png?token=${queryEncode(token)}`, headers: { Host: host } },
      (res) => {
        const parts = [];
        res.on('data', (d) => parts.push(d));
        res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], body: Buffer.concat(parts) }));
      },
    );
    req.on('error', reject);
    req.end();
  });
}

function decode(png) {
  const dir = mkdtempSync(join(tmpdir(), 'dropwell-qr-'));
  try {
    const file = join(dir, 'qr.png');
    writeFileSync(file, png);
    // zbarimg talks to D-Bus on stderr in containers; only its stdout is the symbol's text.
    const out = execFileSync('zbarimg', ['--raw', '-q', file], { stdio: ['ignore', 'pipe', 'ignore'] });
    return out.toString('utf8').replace(/\n$/, '');
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const hosts = ['192.168.1.20:8088', 'Laptop.LOCAL', '[fe80::1]:9000', 'x'.repeat(200) + ':1'];

const servers = [
  { what: 'the generated token', port, token },
  { what: `the token ${oddToken}`, port: oddPort, token: oddToken },
];

for (const s of servers) {
  for (const host of [`127.0.0.1:${s.port}`, ...hosts]) {
    const shown = host.length > 40 ? host.slice(0, 12) + '...' : host;
    test(`QR code holds the base URL for Host ${shown} with ${s.what}`, async () => {
      const res = await fetchQR(s.port, s.token, host);
      assert.equal(res.status, 200);
      assert.equal(res.type, 'image/png');
      assert.equal(decode(res.body), baseURL(host, s.token));
    });
  }
}
