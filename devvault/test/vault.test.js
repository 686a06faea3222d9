// The development vault over real HTTP on 127.0.0.1, with its data folder
// on disk: the REST calls, tus uploads, what it keeps of each archive, and
// what it refuses.
'use strict';

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');

const { request, tmpDir, startVault, sha256, Agent, PREFIX } = require('./helpers');

const MiB = 1024 * 1024;

async function recordOf(vault, id) {
  await vault.settled();
  return JSON.parse(fs.readFileSync(vault.store.recordPath(id), 'utf8'));
}

describe('REST calls', () => {
  let vault, key, agent;
  before(async () => {
    vault = await startVault(tmpDir('rest'), { accounts: [{ apikey: 'otra-clave', rfc: 'OTR020202BB1', nombre: 'Otra' }] });
    key = vault.store.devAccount.apikey;
    agent = new Agent(vault, key);
  });
  after(() => vault.stop());

  it('validates API keys: the account for a known one, 401 with a JSON body otherwise', async () => {
    const cases = [
      { body: JSON.stringify({ apikey: key }), status: 200 },
      { body: JSON.stringify({ apikey: 'otra-clave' }), status: 200, rfc: 'OTR020202BB1' },
      { body: JSON.stringify({ apikey: 'nadie' }), status: 401 },
      { body: JSON.stringify({ apikey: '' }), status: 401 },
      { body: JSON.stringify({}), status: 401 },
      { body: '{"apikey":', status: 400 },
      { body: '[1,2]', status: 400 },
      { body: '', status: 400 },
      { body: JSON.stringify({ apikey: 'x'.repeat(70 * 1024) }), status: 413 },
    ];
    for (const c of cases) {
      const r = await request(vault.url, 'POST', `${PREFIX}/validate-apikey`, { body: c.body });
      assert.equal(r.status, c.status, c.body.slice(0, 40));
      const answer = JSON.parse(r.body);  // always a JSON object
      assert.equal(typeof answer, 'object');
      if (c.status === 200) {
        assert.deepEqual(Object.keys(answer).sort(), ['idcta', 'nombre', 'rfc']);
        assert.equal(answer.rfc, c.rfc || vault.store.devAccount.rfc);
      }
    }
  });

  it('creates, changes and deletes definitions of the key\'s account only', async () => {
    const id = await agent.define('docs');
    const other = new Agent(vault, 'otra-clave');
    const cases = [
      // [method, key, body, status]
      ['PUT', 'otra-clave', { nombre: 'x', frecuencia: 1, limitearchivos: 2 }, 404],
      ['PUT', 'nadie', { nombre: 'x', frecuencia: 1, limitearchivos: 2 }, 401],
      ['PUT', key, { nombre: 'x', frecuencia: '1', limitearchivos: 2 }, 400],
      ['PUT', key, { nombre: '', frecuencia: 1, limitearchivos: 2 }, 400],
      ['PUT', key, { nombre: 'x', frecuencia: 1, limitearchivos: 0 }, 400],
      ['PUT', key, { nombre: 'docs2', frecuencia: 1, limitearchivos: 5 }, 200],
      ['DELETE', 'otra-clave', undefined, 404],
      ['DELETE', key, undefined, 200],
      ['DELETE', key, undefined, 404],
      ['PUT', key, { nombre: 'docs3', frecuencia: 1, limitearchivos: 5 }, 404],
    ];
    for (const [method, k, body, status] of cases) {
      const r = await request(vault.url, method, `${PREFIX}/respaldos/${id}`, {
        headers: { 'X-Apikey': k }, body: body && JSON.stringify(body) });
      assert.equal(r.status, status, `${method} ${k} ${JSON.stringify(body)}`);
      JSON.parse(r.body);
    }
    const saved = JSON.parse(fs.readFileSync(path.join(vault.store.dir, 'definitions.json'), 'utf8'));
    assert.equal(saved.items[id].nombre, 'docs2');
    assert.equal(saved.items[id].limitearchivos, 5);
    assert.ok(saved.items[id].deleted);
    // The creation answer is an object of texts only.
    const r = await request(vault.url, 'POST', `${PREFIX}/respaldos`, {
      headers: { 'x-apikey': 'otra-clave' }, body: JSON.stringify({ nombre: 'b', frecuencia: 1, limitearchivos: 1 }) });
    assert.equal(r.status, 201);
    for (const v of Object.values(JSON.parse(r.body))) assert.equal(typeof v, 'string');
    assert.notEqual(await other.define('c'), id);
    const bad = await request(vault.url, 'POST', `${PREFIX}/respaldos`, { body: '{}' });
    assert.equal(bad.status, 401);
    assert.equal(typeof JSON.parse(bad.body).message, 'string');
  });

  it('answers unknown paths and methods with 4xx and a JSON body', async () => {
    for (const [method, p, status] of [['GET', '/', 404], ['GET', `${PREFIX}/respaldos/1`, 405],
                                       ['POST', `${PREFIX}/nada`, 404], ['GET', `${PREFIX}/respaldos/1/informacion-resguardada`, 405]]) {
      const r = await request(vault.url, method, p);
      assert.equal(r.status, status, `${method} ${p}`);
      JSON.parse(r.body);
    }
  });
});

describe('uploads', () => {
  let vault, agent, def;
  before(async () => {
    vault = await startVault(tmpDir('tus'));
    agent = new Agent(vault, vault.store.devAccount.apikey);
    def = await agent.define('docs');
  });
  after(() => vault.stop());

  it('keeps a completed archive under its name with what was announced, and checks its SHA-256', async () => {
    const data = crypto.randomBytes(3 * MiB + 17);
    const id = await agent.upload(def, data, { filename: 'velk-2024.zip', password: 'Pa55word' });
    assert.match(id, /^[0-9a-f]{32}$/);
    const rec = await recordOf(vault, id);
    const archive = path.join(vault.store.archivesDir, def, 'velk-2024.zip');
    assert.equal(vault.store.recordPath(id), `${archive}.json`);
    assert.deepEqual(fs.readFileSync(archive), data);
    assert.equal(rec.state, 'complete');
    assert.equal(rec.password, 'Pa55word');
    assert.equal(rec.checksum, sha256(data));
    assert.equal(rec.sha256, sha256(data));
    assert.equal(rec.definition, def);
    assert.equal(rec.account, vault.store.devAccount.rfc);
    // The key travels in the metadata but is kept in no file of the upload.
    const key = vault.store.devAccount.apikey;
    for (const f of fs.readdirSync(vault.store.uploadsDir)) {
      if (f.startsWith(id)) assert.ok(!fs.readFileSync(path.join(vault.store.uploadsDir, f)).includes(key), f);
    }
    // A finished upload still answers its offset query.
    const h = await agent.head(`${vault.url}${PREFIX}/respaldos/${def}/informacion-resguardada/${id}`);
    assert.equal(h.status, 200);
    assert.equal(h.headers['upload-offset'], String(data.length));

    const bad = crypto.randomBytes(1000);
    const id2 = await agent.upload(def, bad, { filename: 'mala.zip', checksum: sha256(Buffer.from('otra cosa')) });
    const rec2 = await recordOf(vault, id2);
    assert.equal(rec2.state, 'checksum-mismatch');
    assert.equal(rec2.sha256, sha256(bad));
    assert.deepEqual(fs.readFileSync(path.join(vault.store.archivesDir, def, 'mala.zip')), bad);
  });

  it('refuses a chunk at the wrong offset with 409 and keeps what it had', async () => {
    const data = crypto.randomBytes(2 * MiB);
    const c = await agent.create(def, data);
    const loc = c.headers.location;
    assert.equal((await agent.patch(loc, 0, data.subarray(0, MiB))).status, 204);
    for (const off of [0, MiB + 1, 2 * MiB]) {
      assert.equal((await agent.patch(loc, off, data.subarray(0, 10))).status, 409, `offset ${off}`);
    }
    assert.equal((await agent.head(loc)).headers['upload-offset'], String(MiB));
    // Beyond the announced length.
    assert.equal((await agent.patch(loc, MiB, crypto.randomBytes(MiB + 1))).status, 413);
    assert.equal((await agent.patch(loc, MiB, data.subarray(MiB))).status, 204);
    const id = loc.split('/').pop();
    assert.equal((await recordOf(vault, id)).state, 'complete');
  });

  it('refuses creations and chunks a real vault would refuse', async () => {
    const data = Buffer.from('x'.repeat(100));
    const other = new Agent(vault, 'nadie');
    const cases = [
      ['no tus version', () => request(vault.url, 'POST', `${PREFIX}/respaldos/${def}/informacion-resguardada`,
                                       { headers: { 'X-ApiKey': agent.apikey, 'Upload-Length': '100' } }), 412],
      ['unknown key', () => other.create(def, data), 401],
      ['unknown definition', () => agent.create('999', data), 404],
      ['checksum not hex', () => agent.create(def, data, { checksum: 'abc' }), 400],
      ['no password', () => agent.create(def, data, { password: '' }), 400],
      ['long password', () => agent.create(def, data, { password: 'p'.repeat(2000) }), 400],
      ['length too large', () => request(vault.url, 'POST', `${PREFIX}/respaldos/${def}/informacion-resguardada`, {
        headers: { 'Tus-Resumable': '1.0.0', 'X-ApiKey': agent.apikey, 'Upload-Length': String(2 ** 50),
                   'X-Checksum': sha256(data), 'X-Password': 'p' } }), 413],
      ['bad metadata', () => request(vault.url, 'POST', `${PREFIX}/respaldos/${def}/informacion-resguardada`, {
        headers: { 'Tus-Resumable': '1.0.0', 'X-ApiKey': agent.apikey, 'Upload-Length': '5',
                   'Upload-Metadata': 'filename !!!,,', 'X-Checksum': sha256(data), 'X-Password': 'p' } }), 400],
    ];
    for (const [name, send, status] of cases) {
      assert.equal((await send()).status, status, name);
    }
    const c = await agent.create(def, data);
    const loc = c.headers.location;
    const id = loc.split('/').pop();
    const chunkCases = [
      ['unknown key', () => other.patch(loc, 0, data), 401],
      ['unknown upload', () => agent.patch(loc.replace(id, 'f'.repeat(32)), 0, data), 404],
      ['upload id not ours', () => agent.patch(loc.replace(id, '..%2F..%2Faccounts'), 0, data), 404],
      ['another definition', () => agent.patch(loc.replace(`/respaldos/${def}/`, '/respaldos/999/'), 0, data), 404],
      ['offset not a number', () => request(loc, 'PATCH', loc, { headers: { 'Tus-Resumable': '1.0.0',
        'X-ApiKey': agent.apikey, 'Content-Type': 'application/offset+octet-stream', 'Upload-Offset': '-1' },
        body: data }), 400],
      ['termination', () => request(loc, 'DELETE', loc, { headers: { 'Tus-Resumable': '1.0.0', 'X-ApiKey': agent.apikey } }), 405],
      ['download', () => request(loc, 'GET', loc, { headers: { 'X-ApiKey': agent.apikey } }), 405],
    ];
    for (const [name, send, status] of chunkCases) {
      assert.equal((await send()).status, status, name);
    }
    assert.equal((await agent.head(loc)).headers['upload-offset'], '0');
  });

  it('never writes outside its folder nor over another archive, whatever name is sent', async () => {
    const a = crypto.randomBytes(500);
    const b = crypto.randomBytes(600);
    const idA = await agent.upload(def, a, { filename: 'mismo.zip' });
    const idB = await agent.upload(def, b, { filename: 'mismo.zip' });
    assert.deepEqual(fs.readFileSync(path.join(vault.store.archivesDir, def, 'mismo.zip')), a);
    const recB = await recordOf(vault, idB);
    assert.notEqual(recB.file, 'mismo.zip');
    assert.deepEqual(fs.readFileSync(path.join(vault.store.archivesDir, def, recB.file)), b);
    assert.equal((await recordOf(vault, idA)).file, 'mismo.zip');
    for (const name of ['../../fuera.zip', '..', 'a/b.zip', 'x.zip.json', '', 'a\nb.zip']) {
      const id = await agent.upload(def, a, { filename: name });
      const rec = await recordOf(vault, id);
      assert.equal(rec.file, `${id}.zip`, JSON.stringify(name));
      assert.equal(path.dirname(vault.store.recordPath(id)), path.join(vault.store.archivesDir, def));
    }
    assert.ok(!fs.existsSync(path.join(vault.store.dir, '..', 'fuera.zip')));
  });

  it('records failure marks with the agent\'s text, and keeps a confirmed archive', async () => {
    const data = crypto.randomBytes(2000);
    const c = await agent.create(def, data, { filename: 'a-medias.zip' });
    const id = c.headers.location.split('/').pop();
    const r = await agent.markFailed(def, id, 'Failed to copy file x: disco lleno');
    assert.equal(r.status, 200);
    assert.equal((await recordOf(vault, id)).state, 'failed');
    assert.equal((await recordOf(vault, id)).error, 'Failed to copy file x: disco lleno');

    const done = await agent.upload(def, data, { filename: 'confirmado.zip' });
    assert.equal((await agent.markFailed(def, done, 'despues')).status, 200);
    assert.deepEqual(fs.readFileSync(path.join(vault.store.archivesDir, def, 'confirmado.zip')), data);
    assert.equal((await recordOf(vault, done)).sha256, sha256(data));

    // A run that failed before it announced anything: no upload id.
    assert.equal((await agent.markFailed(def, '', 'Failed to walk in folder: no existe')).status, 200);
    const all = await vault.store.allRecords();
    assert.ok(all.some((x) => x.state === 'failed' && x.error === 'Failed to walk in folder: no existe' && x.path === ''));

    const cases = [
      [def, 'f'.repeat(32), JSON.stringify({ estatus: 3, errormsg: 'x' }), 404],
      ['999', id, JSON.stringify({ estatus: 3, errormsg: 'x' }), 404],
      [def, id, JSON.stringify({ estatus: '3', errormsg: 'x' }), 400],
      [def, id, JSON.stringify({ estatus: 3 }), 400],
      [def, id, 'no es json', 400],
    ];
    for (const [d, u, body, status] of cases) {
      const res = await request(vault.url, 'PUT', `${PREFIX}/respaldos/${d}/informacion-resguardada/${u}`,
                                { headers: { 'X-Apikey': agent.apikey }, body });
      assert.equal(res.status, status, `${d} ${u} ${body}`);
    }
    const noKey = await request(vault.url, 'PUT', `${PREFIX}/respaldos/${def}/informacion-resguardada/${id}`,
                                { body: JSON.stringify({ estatus: 3, errormsg: 'x' }) });
    assert.equal(noKey.status, 401);
  });

  it('survives malformed requests and keeps serving', async () => {
    const raw = (text) => new Promise((resolve) => {
      const s = net.connect(vault.port, '127.0.0.1', () => s.end(text));
      let out = '';
      s.on('data', (d) => { out += d; });
      s.on('close', () => resolve(out));
      s.on('error', () => resolve(out));
    });
    for (const text of ['GARBAGE\r\n\r\n', 'PATCH / HTTP/1.1\r\nContent-Length: abc\r\n\r\n',
                        `GET /${'a'.repeat(20000)} HTTP/1.1\r\nHost: x\r\n\r\n`,
                        `POST ${PREFIX}/validate-apikey HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n{"a"`]) {
      const out = await raw(text);
      assert.match(out.split('\r\n')[0] || 'HTTP/1.1 400', /^HTTP\/1\.1 4\d\d/, JSON.stringify(text.slice(0, 30)));
    }
    const r = await request(vault.url, 'POST', `${PREFIX}/validate-apikey`,
                            { body: JSON.stringify({ apikey: agent.apikey }) });
    assert.equal(r.status, 200);
  });

  it('shows what it holds on its page', async () => {
    const data = crypto.randomBytes(100);
    await agent.upload(def, data, { filename: 'pagina<b>.zip', password: 'clave&<x>' });
    const r = await request(vault.pageURL, 'GET', '/');
    assert.equal(r.status, 200);
    assert.match(r.headers['content-type'], /text\/html/);
    assert.ok(r.body.includes('clave&amp;&lt;x&gt;'));
    assert.ok(r.body.includes('pagina&lt;b&gt;.zip'));
    assert.ok(!r.body.includes('<b>.zip'));
    assert.ok(r.body.includes(vault.store.devAccount.apikey));
    assert.equal((await request(vault.pageURL, 'GET', '/otra')).status, 404);
  });
});

describe('restarts', () => {
  it('resumes an upload and keeps key, definitions and archives across a restart', async () => {
    const dir = tmpDir('restart');
    let vault = await startVault(dir);
    const key = vault.store.devAccount.apikey;
    let agent = new Agent(vault, key);
    const def = await agent.define('docs');
    const data = crypto.randomBytes(3 * MiB);
    const c = await agent.create(def, data, { filename: 'largo.zip', password: 'pw' });
    const id = c.headers.location.split('/').pop();
    assert.equal((await agent.patch(c.headers.location, 0, data.subarray(0, 2 * MiB))).status, 204);
    await vault.stop();

    vault = await startVault(dir);
    assert.equal(vault.store.devAccount.apikey, key);
    agent = new Agent(vault, key);
    const loc = `${vault.url}${PREFIX}/respaldos/${def}/informacion-resguardada/${id}`;
    const h = await agent.head(loc);
    assert.equal(h.status, 200);
    assert.equal(h.headers['upload-offset'], String(2 * MiB));
    assert.equal((await agent.patch(loc, 2 * MiB, data.subarray(2 * MiB))).status, 204);
    await vault.settled();
    assert.deepEqual(fs.readFileSync(path.join(vault.store.archivesDir, def, 'largo.zip')), data);
    assert.equal((await recordOf(vault, id)).state, 'complete');
    await vault.stop();
  });

  it('finishes at start-up an upload whose last byte arrived just before a stop', async () => {
    const dir = tmpDir('recover');
    let vault = await startVault(dir);
    const agent = new Agent(vault, vault.store.devAccount.apikey);
    const def = await agent.define('docs');
    const data = crypto.randomBytes(4096);
    const id = await agent.upload(def, data, { filename: 'ultimo.zip' });
    const archive = path.join(vault.store.archivesDir, def, 'ultimo.zip');
    await vault.stop();
    // As if the vault had stopped between storing the bytes and putting
    // the archive in place.
    fs.rmSync(archive);
    const rec = JSON.parse(fs.readFileSync(`${archive}.json`, 'utf8'));
    fs.writeFileSync(`${archive}.json`, JSON.stringify({ ...rec, state: 'uploading', sha256: undefined }));

    vault = await startVault(dir);
    assert.deepEqual(fs.readFileSync(archive), data);
    assert.equal((await recordOf(vault, id)).state, 'complete');
    await vault.stop();
  });
});
