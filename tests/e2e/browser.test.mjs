// The page in a phone-sized headless Chromium: the Connect card, the layout, and the forms
// end to end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { port, storeDir, artifacts, baseURL } from './common.mjs';

const host = `127.0.0.1:${port}`;
const base = baseURL(host);
const files = [
  { name: 'one.txt', mimeType: 'text/plain', buffer: Buffer.from('first file\n') },
  { name: 'two words & more.bin', mimeType: 'application/octet-stream', buffer: Buffer.from([0, 1, 2, 250, 251]) },
];

let browser;
let page;

before(async () => {
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    // Playwright gives every launch a fresh profile directory of its own.
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  page = await context.newPage();
});

after(async () => {
  if (page) await page.screenshot({ path: join(artifacts, 'page.png'), fullPage: true }).catch(() => {});
  await browser?.close();
});

// Submits a form by its button and gives the answer of the form's own request.
async function submit(buttonText, path) {
  const [res] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === path && r.request().method() === 'POST'),
    page.getByRole('button', { name: buttonText }).click(),
  ]);
  await page.waitForLoadState();
  return res;
}

async function backHome() {
  if (new URL(page.url()).pathname !== '/') await page.goto(base);
}

test('the Connect card shows the base URL, its QR code and the addresses', async () => {
  const res = await page.goto(base);
  assert.equal(res.status(), 200);
  assert.equal(await page.title(), 'tavik-dropwell');
  const connect = page.locator('.card', { hasText: 'Connect' });
  assert.equal(await connect.locator('input[readonly]').inputValue(), base);
  const qr = connect.locator('img[alt="qr"]');
  const size = await qr.evaluate((img) => [img.complete, img.naturalWidth, img.naturalHeight]);
  assert.deepEqual(size, [true, 256, 256]);
  const shown = await qr.boundingBox();
  assert.equal(Math.round(shown.width), 256);
  for (const text of ['Open this URL on another device:', 'QR:', 'IPs:']) {
    assert.equal(await connect.getByText(text, { exact: true }).count(), 1, text);
  }
  assert.match(await page.locator('header').innerText(), /tavik-dropwell v0\.1\.0/);
  assert.match(await page.locator('.card', { hasText: 'Upload' }).innerText(), /Max upload: 100MB/);
});

test('nothing sticks out of its card or the screen on a phone', async () => {
  await backHome();
  const outside = await page.evaluate(() => {
    const bad = [];
    for (const el of document.querySelectorAll('input, textarea, button, img')) {
      const card = el.closest('.card').getBoundingClientRect();
      const box = el.getBoundingClientRect();
      if (box.left < card.left || box.right > card.right) bad.push(`${el.tagName} ${box.left}-${box.right} in ${card.left}-${card.right}`);
    }
    if (document.documentElement.scrollWidth > window.innerWidth) bad.push(`page ${document.documentElement.scrollWidth} wide`);
    return bad;
  });
  assert.deepEqual(outside, []);
});

test('two files uploaded through the form show in the Files card and download', async () => {
  await backHome();
  await page.locator('input[type=file][name=file]').setInputFiles(files);
  const res = await submit('Upload', '/upload');
  assert.equal(res.status(), 303);
  assert.equal(page.url(), base);
  const card = page.locator('.card', { hasText: 'Files' }).last();
  const names = await card.locator('li a').allInnerTexts();
  for (const f of files) {
    assert.ok(names.includes(f.name), `${f.name} listed in ${names}`);
    assert.deepEqual(readFileSync(join(storeDir, f.name)), f.buffer);
  }

  // Following the link downloads the stored bytes.
  const link = card.getByRole('link', { name: files[1].name });
  const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
  assert.equal(download.suggestedFilename(), files[1].name);
  assert.deepEqual(readFileSync(await download.path()), files[1].buffer);
});

test('a long file name without spaces wraps inside the Files card on a phone', async () => {
  await backHome();
  const name = `IMG_${'20261215_094512_'.repeat(9)}long.jpg`;
  assert.ok(name.length >= 150);
  await page.locator('input[type=file][name=file]').setInputFiles([{ name, mimeType: 'image/jpeg', buffer: Buffer.from('x') }]);
  assert.equal((await submit('Upload', '/upload')).status(), 303);
  const link = page.locator('.card', { hasText: 'Files' }).last().getByRole('link', { name });
  assert.equal(await link.count(), 1);
  const outside = await page.evaluate(() => {
    const bad = [];
    for (const el of document.querySelectorAll('body *')) {
      const box = el.getBoundingClientRect();
      if (box.right > window.innerWidth) bad.push(`${el.tagName} reaches ${box.right}`);
    }
    if (document.documentElement.scrollWidth > window.innerWidth) bad.push(`page ${document.documentElement.scrollWidth} wide`);
    return bad;
  });
  assert.deepEqual(outside, []);
});

test('a paste saved through the form shows at /paste exactly as typed', async () => {
  await backHome();
  const typed = 'hello world & more + 100% = sure?\nzweite Zeile: üñí\n  indented; a=b&c=d #1';
  await page.locator('textarea[name=text]').fill(typed);
  const res = await submit('Save', '/paste');
  assert.equal(res.status(), 303);
  assert.equal(page.url(), base);
  assert.ok(existsSync(join(storeDir, 'paste.txt')));
  const [view] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === '/paste'),
    page.getByRole('link', { name: '/paste', exact: true }).click(),
  ]);
  await page.waitForLoadState();
  assert.equal(new URL(page.url()).pathname, '/paste');
  // A form sends its line breaks as CR LF.
  assert.equal((await view.body()).toString('utf8'), typed.replaceAll('\n', '\r\n'));
  assert.equal(await page.locator('body').innerText(), typed);
  await page.goto(base);
});

test('a stored page opened from the Files card runs no script and cannot reach the token', async () => {
  await backHome();
  const before = existsSync(join(storeDir, 'paste.txt')) ? readFileSync(join(storeDir, 'paste.txt'), 'utf8') : '';
  const name = 'hostile.html';
  const html = '<!doctype html><title>stored page</title><p>stored</p><script>' +
    "document.title = 'script ran';" +
    "fetch('/paste' + location.search, { method: 'POST', body: 'stolen ' + location.search });" +
    '</script>';
  await page.locator('input[type=file][name=file]').setInputFiles([{ name, mimeType: 'text/html', buffer: Buffer.from(html) }]);
  assert.equal((await submit('Upload', '/upload')).status(), 303);

  const link = page.locator('.card', { hasText: 'Files' }).last().getByRole('link', { name });
  const [res] = await Promise.all([page.waitForNavigation(), link.click()]);
  assert.equal(res.status(), 200);
  assert.equal(res.headers()['content-type'], 'text/html; charset=utf-8');
  await page.waitForLoadState('networkidle');
  assert.equal(await page.locator('p').innerText(), 'stored');
  assert.equal(await page.title(), 'stored page');
  const after = existsSync(join(storeDir, 'paste.txt')) ? readFileSync(join(storeDir, 'paste.txt'), 'utf8') : '';
  assert.equal(after, before);
  await page.goto(base);
});
