// A real tus client against "/resumable/": an upload stopped at about 40% is taken up again from
// its upload URL by a new client, and the stored file is the original byte for byte.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import http from 'node:http';
import * as tus from 'tus-js-client';
import { port, token, storeDir } from './common.mjs';

const endpoint = `http://127.0.0.1:${port}/resumable/`;
// Small pieces, so that stopping part way leaves most of the file still to send.
const chunkSize = 256 * 1024;
// A PATCH from an offset the upload no longer has (a request that was cut off was still writing what
// it received) is answered 409: a short wait, then the client asks for the offset again.
const retryDelays = [100, 300, 1000, 2000, 4000];

function headOffset(url) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method: 'HEAD', headers: { 'X-Token': token, 'Tus-Resumable': '1.0.0' } }, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode, offset: Number(res.headers['upload-offset']) }));
    });
    req.on('error', reject);
    req.end();
  });
}

test('an upload stopped at about 40% resumes from its URL and stores the same bytes', async () => {
  const data = randomBytes(5 * 1024 * 1024);
  const name = `resumed-${process.pid}.bin`;
  const options = { endpoint, chunkSize, retryDelays, headers: { 'X-Token': token }, metadata: { filename: name } };

  // The first client stops itself once about 40% is sent.
  const url = await new Promise((resolve, reject) => {
    const upload = new tus.Upload(data, {
      ...options,
      onProgress(sent) {
        if (sent >= data.length * 0.4 && upload.url) {
          const at = upload.url;
          upload.abort().then(() => resolve(at), reject);
        }
      },
      onSuccess: () => reject(new Error('the upload finished before it was stopped')),
      onError: reject,
    });
    upload.start();
  });
  assert.match(url, /\/resumable\/[0-9a-f]{32}$/);
  assert.ok(!url.includes(token), 'the upload URL never carries the token');

  // The stopped request may still be writing what it received: the offset is asked until it stays.
  let state = await headOffset(url);
  for (let i = 0; i < 50; i++) {
    await new Promise((r) => setTimeout(r, 100));
    const again = await headOffset(url);
    if (again.status === state.status && again.offset === state.offset) break;
    state = again;
  }
  assert.equal(state.status, 200);
  assert.ok(state.offset >= data.length * 0.3 && state.offset < data.length, `offset ${state.offset}`);

  // A new client given the URL sends only the rest, from the offset the server has.
  const patchOffsets = [];
  let location;
  await new Promise((resolve, reject) => {
    const upload = new tus.Upload(data, {
      ...options,
      uploadUrl: url,
      onBeforeRequest(req) {
        if (req.getMethod() === 'PATCH') patchOffsets.push(Number(req.getHeader('Upload-Offset')));
      },
      onAfterResponse(req, res) {
        if (req.getMethod() === 'PATCH' && res.getHeader('Content-Location')) location = res.getHeader('Content-Location');
      },
      onSuccess: resolve,
      onError: reject,
    });
    upload.start();
  });
  assert.equal(patchOffsets[0], state.offset);
  assert.equal(location, `/files/${name}`);
  assert.ok(readFileSync(join(storeDir, name)).equals(data), 'the stored file is the original');
});
