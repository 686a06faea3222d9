// The vault.js program as run.sh and a developer run it: what it prints at
// start, its extra accounts, a port already taken, the list command, and
// stopping on a signal.
'use strict';

const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it } = require('node:test');

const { request, tmpDir, Agent, PREFIX } = require('./helpers');

const VAULT = path.join(__dirname, '..', 'vault.js');

// Starts vault.js and waits for its "Archives:" line; the child and the
// labelled lines it printed.
function serve(args) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [VAULT, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (/^Archives: .*$/m.test(out)) {
        const lines = {};
        for (const m of out.matchAll(/^([A-Za-z ]+): (.*)$/gm)) lines[m[1]] = m[2];
        resolve({ child, lines });
      }
    });
    child.stderr.on('data', (d) => { err += d; });
    child.on('exit', (code) => reject(Object.assign(new Error(`exited ${code}: ${err}`), { code, err })));
  });
}

function stopped(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null) return resolve(child.exitCode);
    child.on('exit', (code, signal) => resolve(code ?? signal));
  });
}

describe('vault.js', () => {
  it('prints its addresses, the development key and the archive folder, keeps the key, and stops on SIGTERM', async () => {
    const dir = tmpDir('cli');
    const accounts = path.join(dir, 'mas-cuentas.json');
    fs.writeFileSync(accounts, JSON.stringify([{ apikey: 'de-archivo', rfc: 'ARC030303CC2', nombre: 'Del archivo' }]));
    const args = ['--data', path.join(dir, 'data'), '--account', 'de-linea:LIN040404DD3:De la línea',
                  '--accounts', accounts];
    const { child, lines } = await serve(args);
    assert.match(lines.Vault, /^http:\/\/127\.0\.0\.1:\d+$/);
    assert.match(lines.Page, /^http:\/\/127\.0\.0\.1:\d+\/$/);
    assert.match(lines['API key'], /^dev-[0-9a-f]{32}$/);
    assert.equal(lines.Archives, path.join(dir, 'data', 'archives'));
    for (const [key, rfc] of [[lines['API key'], null], ['de-linea', 'LIN040404DD3'], ['de-archivo', 'ARC030303CC2']]) {
      const r = await request(lines.Vault, 'POST', `${PREFIX}/validate-apikey`, { body: JSON.stringify({ apikey: key }) });
      assert.equal(r.status, 200, key);
      if (rfc) assert.equal(JSON.parse(r.body).rfc, rfc);
    }
    child.kill('SIGTERM');
    assert.equal(await stopped(child), 0);

    const again = await serve(['--data', path.join(dir, 'data')]);
    assert.equal(again.lines['API key'], lines['API key']);
    // Accounts given on the command line last one run only.
    const r = await request(again.lines.Vault, 'POST', `${PREFIX}/validate-apikey`,
                            { body: JSON.stringify({ apikey: 'de-linea' }) });
    assert.equal(r.status, 401);
    again.child.kill('SIGINT');
    assert.equal(await stopped(again.child), 0);
  });

  it('says so and exits non-zero when its port is taken', async () => {
    const dir = tmpDir('port');
    const first = await serve(['--data', path.join(dir, 'a')]);
    const port = new URL(first.lines.Vault).port;
    try {
      for (const flag of ['--port', '--page-port']) {
        const r = spawnSync(process.execPath, [VAULT, '--data', path.join(dir, 'b'), flag, port], { encoding: 'utf8' });
        assert.notEqual(r.status, 0, flag);
        assert.match(r.stderr, new RegExp(`port ${port} .*already in use`), flag);
      }
    } finally {
      first.child.kill('SIGTERM');
      await stopped(first.child);
    }
  });

  it('refuses bad command lines', () => {
    for (const args of [['--port', 'abc'], ['--port', '70000'], ['--account', 'sin-rfc'], ['nada'],
                        ['--accounts', '/no/existe.json'], ['--bogus']]) {
      const r = spawnSync(process.execPath, [VAULT, '--data', tmpDir('bad'), ...args], { encoding: 'utf8', timeout: 10000 });
      assert.equal(r.status, 2, args.join(' '));
      assert.ok(r.stderr.length > 0);
    }
  });

  it('lists archives with their state and password', async () => {
    const dir = path.join(tmpDir('list'), 'data');
    const { child, lines } = await serve(['--data', dir]);
    try {
      const agent = new Agent({ url: lines.Vault }, lines['API key']);
      const def = await agent.define('fotos');
      const data = crypto.randomBytes(1000);
      await agent.upload(def, data, { filename: 'listo.zip', password: 'Clave-Uno' });
      const c = await agent.create(def, data, { filename: 'pendiente.zip', password: 'Clave-Dos' });
      await agent.markFailed(def, c.headers.location.split('/').pop(), 'upload offset mismatch.');
    } finally {
      child.kill('SIGTERM');
      await stopped(child);
    }
    const text = spawnSync(process.execPath, [VAULT, 'list', '--data', dir], { encoding: 'utf8' });
    assert.equal(text.status, 0, text.stderr);
    const done = path.join(dir, 'archives', '1', 'listo.zip');
    assert.match(text.stdout, new RegExp(`${done}\\n  state: complete\\n  password: Clave-Uno\\n`));
    assert.match(text.stdout, /state: failed: upload offset mismatch\.\n {2}password: Clave-Dos\n/);

    const json = spawnSync(process.execPath, [VAULT, 'list', '--data', dir, '--json'], { encoding: 'utf8' });
    const records = JSON.parse(json.stdout);
    assert.equal(records.length, 2);
    assert.deepEqual(records.map((r) => r.state).sort(), ['complete', 'failed']);
    assert.equal(records.find((r) => r.state === 'complete').path, done);

    const none = spawnSync(process.execPath, [VAULT, 'list', '--data', path.join(dir, 'nada')], { encoding: 'utf8' });
    assert.notEqual(none.status, 0);
  });
});
