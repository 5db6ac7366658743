// tus-js-client with its default retry delays over a link that fails where resumable uploads are
// needed, through a proxy on loopback: the last answer lost on its way back, and a silence longer
// than the server waits for a body's bytes. Each upload ends stored once, byte for byte.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import * as tus from 'tus-js-client';
import { port, token, storeDir } from './common.mjs';
import { startProxy } from './resumable_proxy.mjs';

// Uploads data through the proxy with the client's defaults (one PATCH for all that is left,
// retry delays of 0, 1, 3 and 5 s): the requests it sent, as "METHOD offset".
function upload(proxy, data, name) {
  const requests = [];
  return new Promise((resolve, reject) => {
    const upload = new tus.Upload(data, {
      endpoint: `http://127.0.0.1:${proxy.port}/resumable/`,
      headers: { 'X-Token': token },
      metadata: { filename: name },
      onBeforeRequest(req) {
        const offset = req.getHeader('Upload-Offset');
        requests.push(offset == null ? req.getMethod() : `${req.getMethod()} ${offset}`);
      },
      onSuccess: () => resolve(requests),
      onError: reject,
    });
    upload.start();
  });
}

// The stored files whose names begin like name's stem: one for an upload stored once.
function storedLike(name) {
  const stem = name.replace(/\.bin$/, '');
  return readdirSync(storeDir).filter((entry) => entry.startsWith(stem));
}

test('the last answer lost: the client is told the upload is whole, nothing is sent or stored twice', async () => {
  const data = randomBytes(2 * 1024 * 1024);
  const name = `last-answer-${process.pid}.bin`;
  // The answer to the PATCH that completes the upload is the one that tells its full length.
  const proxy = await startProxy(port, { loseAnswerWith: `Upload-Offset: ${data.length}\r\n` });
  try {
    const requests = await upload(proxy, data, name);
    assert.equal(proxy.stats.answersLost, 1);
    assert.deepEqual(requests, ['POST', 'PATCH 0', 'HEAD']);
    assert.ok(proxy.stats.bytesUp < data.length + 64 * 1024, `${proxy.stats.bytesUp} bytes sent`);
    assert.deepEqual(storedLike(name), [name]);
    assert.ok(readFileSync(join(storeDir, name)).equals(data), 'the stored file is the original');
  } finally {
    await proxy.close();
  }
});

test('a silence longer than the server waits: it keeps what arrived, the client goes on from there', { timeout: 180000 }, async () => {
  const data = randomBytes(8 * 1024 * 1024);
  const name = `silence-${process.pid}.bin`;
  // The link goes silent at about half way, until the server has given the body up; a longer
  // outage can be asked for (DROPWELL_E2E_OUTAGE_MS=90000 holds it 90 s).
  const proxy = await startProxy(port, {
    silenceAfter: data.length / 2,
    outageMs: Number(process.env.DROPWELL_E2E_OUTAGE_MS ?? 0),
  });
  try {
    const requests = await upload(proxy, data, name);
    assert.equal(proxy.stats.silences, 1);
    // The server answered the given-up body with its offset, on a status the client retries on.
    const answer = proxy.stats.answeredInSilence;
    assert.match(answer, /^HTTP\/1\.1 503 /);
    const kept = Number(/Upload-Offset: (\d+)/.exec(answer)?.[1]);
    assert.ok(kept >= data.length / 4 && kept < data.length, `kept ${kept}`);
    assert.deepEqual(requests, ['POST', 'PATCH 0', 'HEAD', `PATCH ${kept}`]);
    assert.deepEqual(storedLike(name), [name]);
    assert.ok(readFileSync(join(storeDir, name)).equals(data), 'the stored file is the original');
  } finally {
    await proxy.close();
  }
});
