// What the tests share: the server run.sh started, and the base URL as the server builds it.
export const port = Number(process.env.DROPWELL_PORT);
export const token = process.env.DROPWELL_TOKEN ?? '';
export const storeDir = process.env.DROPWELL_DIR ?? '';
export const artifacts = process.env.DROPWELL_ARTIFACTS ?? '.';
// A second server whose token holds characters that must be encoded.
export const oddPort = Number(process.env.DROPWELL_ODD_PORT);
export const oddToken = process.env.DROPWELL_ODD_TOKEN ?? '';

if (!port || !token || !oddPort || !oddToken) throw new Error('run these tests through tests/e2e/run.sh');

// Letters, digits and - . _ ~ pass; every other byte as % and two lowercase hex digits.
export function queryEncode(text) {
  let out = '';
  for (const b of Buffer.from(text, 'utf8')) {
    const c = String.fromCharCode(b);
    out += /[A-Za-z0-9\-._~]/.test(c) ? c : '%' + b.toString(16).padStart(2, '0');
  }
  return out;
}

export function baseURL(host, tok = token) {
  return `http://${host}/?token=${queryEncode(tok)}`;
}
