#!/usr/bin/env node
// The development vault: stands in for the vault server on this machine.
//
//   node vault.js [serve] [--data DIR] [--port N] [--page-port N]
//                 [--account KEY:RFC:NAME]... [--accounts FILE] [--max-size BYTES]
//   node vault.js list [--data DIR] [--json]
//
// serve (the default) listens on 127.0.0.1 and prints the vault's address,
// its page's address, the development account's API key and the folder
// where archives land. list prints every archive with its state and the
// password the agent announced for it.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { parseArgs } = require('node:util');

const { Vault } = require('./lib/server');
const { Store } = require('./lib/store');

const USAGE = `usage: vault.js [serve] [--data DIR] [--port N] [--page-port N]
                [--account KEY:RFC:NAME]... [--accounts FILE] [--max-size BYTES]
       vault.js list [--data DIR] [--json]
`;

function fail(message, code = 2) {
  process.stderr.write(`vault: ${message}\n`);
  process.exit(code);
}

function port(text, name) {
  const n = Number(text);
  if (!Number.isInteger(n) || n < 0 || n > 65535 || String(n) !== String(text).trim()) {
    fail(`--${name} must be a port number, not ${JSON.stringify(text)}`);
  }
  return n;
}

// Extra accounts: --account KEY:RFC:NAME, and a JSON file holding an array
// of {"apikey", "rfc", "nombre"}.
function extraAccounts(values) {
  const out = [];
  for (const a of values.account || []) {
    const [apikey, rfc, ...name] = a.split(':');
    if (!apikey || !rfc || name.length === 0) fail(`--account wants KEY:RFC:NAME, not ${JSON.stringify(a)}`);
    out.push({ apikey, rfc, nombre: name.join(':') });
  }
  if (values.accounts) {
    let list;
    try {
      const text = fs.readFileSync(values.accounts, 'utf8');
      if (text.length > 1024 * 1024) fail(`${values.accounts}: larger than 1 MiB`);
      list = JSON.parse(text);
    } catch (e) {
      fail(`${values.accounts}: ${e.message}`);
    }
    if (!Array.isArray(list)) fail(`${values.accounts}: expected an array of {"apikey", "rfc", "nombre"}`);
    out.push(...list);
  }
  return out;
}

async function serve(values) {
  let vault;
  try {
    vault = new Vault({
      dir: values.data,
      port: port(values.port, 'port'),
      pagePort: port(values['page-port'], 'page-port'),
      accounts: extraAccounts(values),
      maxSize: values['max-size'] ? Number(values['max-size']) : undefined,
      log: (line) => process.stdout.write(`${new Date().toISOString()} ${line}\n`),
    });
    await vault.start();
  } catch (e) {
    if (e.code === 'EADDRINUSE') fail(`port ${e.port} on 127.0.0.1 is already in use`);
    fail(e.message);
  }
  const dev = vault.store.devAccount;
  process.stdout.write(`Vault: ${vault.url}\n`);
  process.stdout.write(`Page: ${vault.pageURL}\n`);
  process.stdout.write(`API key: ${dev.apikey}\n`);
  process.stdout.write(`Account: ${dev.rfc} ${dev.nombre}\n`);
  process.stdout.write(`Archives: ${vault.store.archivesDir}\n`);
  const stop = () => {
    vault.stop().then(() => process.exit(0));
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

async function list(values) {
  // Piped into a reader that stops early (head, grep -q): end quietly.
  process.stdout.on('error', (e) => process.exit(e.code === 'EPIPE' ? 0 : 1));
  if (!fs.existsSync(path.join(values.data, 'archives'))) fail(`${values.data}: no vault data here`);
  const store = new Store(values.data);
  const records = await store.allRecords();
  if (values.json) {
    process.stdout.write(`${JSON.stringify(records, null, 2)}\n`);
    return;
  }
  if (records.length === 0) {
    process.stdout.write('No archives yet.\n');
    return;
  }
  for (const r of records) {
    const state = r.state === 'failed' ? `failed: ${r.error}`
      : r.state === 'uploading' ? `uploading, ${r.received} of ${r.size} bytes` : r.state;
    process.stdout.write(`${r.path || '(no archive)'}\n  state: ${state}\n`);
    if (r.password) process.stdout.write(`  password: ${r.password}\n`);
    process.stdout.write(`  backup: ${r.definition} ${r.definitionName || ''} (${r.account})\n`);
  }
}

function main() {
  let parsed;
  try {
    parsed = parseArgs({
      allowPositionals: true,
      options: {
        data: { type: 'string', default: 'vault-data' },
        port: { type: 'string', default: '0' },
        'page-port': { type: 'string', default: '0' },
        account: { type: 'string', multiple: true },
        accounts: { type: 'string' },
        'max-size': { type: 'string' },
        json: { type: 'boolean' },
        help: { type: 'boolean', short: 'h' },
      },
    });
  } catch (e) {
    fail(`${e.message}\n${USAGE}`);
  }
  const { values, positionals } = parsed;
  if (values.help) {
    process.stdout.write(USAGE);
    return;
  }
  const command = positionals[0] || 'serve';
  if (positionals.length > 1) fail(`unexpected ${positionals.slice(1).join(' ')}\n${USAGE}`);
  if (values['max-size'] !== undefined && !(Number(values['max-size']) > 0)) fail('--max-size wants a byte count');
  if (command === 'serve') return serve(values);
  if (command === 'list') return list(values);
  fail(`unknown command ${command}\n${USAGE}`);
}

main();
