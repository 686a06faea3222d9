'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const { Vault } = require('../lib/server');

const PREFIX = '/api/velk-bkup/v1';

// One HTTP request; resolves to {status, headers, body (text)}.
function request(base, method, urlPath, { headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const url = new URL(urlPath, base);
    const req = http.request(url, { method, headers, agent: false }, (res) => {
      const parts = [];
      res.on('data', (c) => parts.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers,
                                    body: Buffer.concat(parts).toString('utf8') }));
      res.on('error', reject);
    });
    req.on('error', reject);
    if (body !== undefined) req.end(body);
    else req.end();
  });
}

function tmpDir(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `devvault-${name}-`));
}

async function startVault(dir, extra = {}) {
  const lines = [];
  const vault = new Vault({ dir, port: 0, pagePort: 0, log: (l) => lines.push(l), ...extra });
  await vault.start();
  vault.lines = lines;
  return vault;
}

function sha256(buf) {
  return crypto.createHash('sha256').update(buf).digest('hex');
}

function b64(s) {
  return Buffer.from(s).toString('base64');
}

// The agent's side of the vault, as it sends it.
class Agent {
  constructor(vault, apikey) {
    this.vault = vault;
    this.base = vault.url;
    this.apikey = apikey;
  }

  async define(nombre = 'docs', limitearchivos = 3) {
    const r = await request(this.base, 'POST', `${PREFIX}/respaldos`, {
      headers: { 'X-Apikey': this.apikey },
      body: JSON.stringify({ nombre, frecuencia: 1, limitearchivos }),
    });
    if (r.status !== 201) throw new Error(`define: ${r.status} ${r.body}`);
    return JSON.parse(r.body).id;
  }

  create(def, data, { filename = 'respaldo.zip', password = 'secreta-123', checksum = sha256(data) } = {}) {
    return request(this.base, 'POST', `${PREFIX}/respaldos/${def}/informacion-resguardada`, {
      headers: {
        'Tus-Resumable': '1.0.0',
        'X-ApiKey': this.apikey,
        'Content-Length': '0',
        'Upload-Length': String(data.length),
        'Upload-Metadata': `filename ${b64(filename)},apikey ${b64(this.apikey)},idrespaldo ${b64(def)}`,
        'X-Checksum': checksum,
        'X-Password': password,
      },
    });
  }

  patch(location, offset, piece) {
    return request(location, 'PATCH', location, {
      headers: {
        'Tus-Resumable': '1.0.0',
        'X-ApiKey': this.apikey,
        'Content-Type': 'application/offset+octet-stream',
        'Content-Length': String(piece.length),
        'Upload-Offset': String(offset),
      },
      body: piece,
    });
  }

  head(location) {
    return request(location, 'HEAD', location, { headers: { 'Tus-Resumable': '1.0.0', 'X-ApiKey': this.apikey } });
  }

  markFailed(def, uuid, errormsg) {
    return request(this.base, 'PUT', `${PREFIX}/respaldos/${def}/informacion-resguardada/${uuid}`, {
      headers: { 'X-Apikey': this.apikey },
      body: JSON.stringify({ estatus: 3, errormsg }),
    });
  }

  // Creates and uploads in chunks; the record's id.
  async upload(def, data, opts = {}) {
    const c = await this.create(def, data, opts);
    if (c.status !== 201) throw new Error(`create: ${c.status} ${c.body}`);
    const chunk = opts.chunk || 1024 * 1024;
    for (let off = 0; off < data.length; off += chunk) {
      const r = await this.patch(c.headers.location, off, data.subarray(off, off + chunk));
      if (r.status !== 204) throw new Error(`patch: ${r.status} ${r.body}`);
    }
    // The archive is put in place just after the last chunk's answer.
    if (this.vault.settled) await this.vault.settled();
    return c.headers.location.split('/').pop();
  }
}

module.exports = { request, tmpDir, startVault, sha256, Agent, PREFIX };
