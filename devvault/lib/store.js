// What the development vault holds, all of it under one data folder:
//
//   accounts.json                  the accounts it knows (the development one first)
//   definitions.json               backup definitions made through the REST calls
//   uploads/                       the tus file store: uploads in progress, by id
//   archives/<definition>/<file>   each completed archive, under its name as sent
//   archives/<definition>/<file>.json
//                                  beside it, what the agent announced and its state
//
// A record (<file>.json) is written when the upload is created, so the
// archive's name is taken from then on; the archive itself appears beside
// it once the last byte has arrived and its checksum has been compared.
// Every JSON file is replaced whole (written aside, then renamed), so a
// crash leaves either the old or the new content.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const fsp = require('node:fs/promises');
const path = require('node:path');

const DEV_RFC = 'VDE010101AA0';
const DEV_NAME = 'Cuenta de desarrollo';

// Bounds on what the agent may send.
const LIMITS = {
  nombre: 200,
  password: 1024,
  errormsg: 64 * 1024,
  definitions: 100000,
  fileName: 200,
};

const STATES = {
  uploading: 'uploading',
  complete: 'complete',
  mismatch: 'checksum-mismatch',
  failed: 'failed',
};

async function writeJSON(file, value) {
  const tmp = `${file}.${process.pid}.${crypto.randomBytes(4).toString('hex')}.tmp`;
  const fh = await fsp.open(tmp, 'w', 0o600);
  try {
    await fh.writeFile(`${JSON.stringify(value, null, 2)}\n`);
    await fh.sync();
  } finally {
    await fh.close();
  }
  await fsp.rename(tmp, file);
}

function readJSONSync(file, fallback) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (e) {
    if (e.code === 'ENOENT') return fallback;
    throw e;
  }
  try {
    return JSON.parse(text);
  } catch (e) {
    throw new Error(`${file}: ${e.message}`);
  }
}

function nowText() {
  return new Date().toISOString();
}

// An archive name as the agent sent it, if it is a plain file name; the
// upload's id otherwise. Nothing the agent sends can name a path.
function safeFileName(name, id) {
  if (typeof name === 'string' && name.length > 0 && name.length <= LIMITS.fileName && name !== '.' &&
      name !== '..' && !name.endsWith('.json') && !name.endsWith('.tmp') && !/[/\\\0-\x1f]/.test(name)) {
    return name;
  }
  return `${id}.zip`;
}

function validAccount(a) {
  return a && typeof a.apikey === 'string' && a.apikey.length > 0 && a.apikey.length <= 256 &&
         typeof a.rfc === 'string' && a.rfc.length > 0 && typeof a.nombre === 'string';
}

class Store {
  // dir: the data folder. extraAccounts: [{apikey, rfc, nombre}] known for
  // this run only, besides those in accounts.json.
  constructor(dir, extraAccounts = []) {
    this.dir = path.resolve(dir);
    this.uploadsDir = path.join(this.dir, 'uploads');
    this.archivesDir = path.join(this.dir, 'archives');
    for (const d of [this.dir, this.uploadsDir, this.archivesDir]) fs.mkdirSync(d, { recursive: true, mode: 0o700 });

    this.accountsFile = path.join(this.dir, 'accounts.json');
    let saved = readJSONSync(this.accountsFile, null);
    if (!Array.isArray(saved) || saved.length === 0) {
      saved = [{
        apikey: `dev-${crypto.randomBytes(16).toString('hex')}`,
        idcta: '1',
        rfc: DEV_RFC,
        nombre: DEV_NAME,
      }];
      const tmp = `${this.accountsFile}.tmp`;
      fs.writeFileSync(tmp, `${JSON.stringify(saved, null, 2)}\n`, { mode: 0o600 });
      fs.renameSync(tmp, this.accountsFile);
    }
    this.accounts = new Map();
    for (const a of [...saved, ...extraAccounts]) {
      if (!validAccount(a)) throw new Error(`invalid account: ${JSON.stringify({ ...a, apikey: '…' })}`);
      const idcta = typeof a.idcta === 'string' && a.idcta ? a.idcta : String(this.accounts.size + 1);
      this.accounts.set(a.apikey, { apikey: a.apikey, idcta, rfc: a.rfc, nombre: a.nombre });
    }
    this.devAccount = this.accounts.get(saved[0].apikey);

    this.definitionsFile = path.join(this.dir, 'definitions.json');
    const defs = readJSONSync(this.definitionsFile, { next: 1, items: {} });
    this.definitions = defs;
    this.defQueue = Promise.resolve();

    // Records by upload id, and the archive names taken per definition.
    this.records = new Map();  // id -> path of its record
    this.recordQueues = new Map();
    this.loadRecords();
  }

  account(apikey) {
    return typeof apikey === 'string' ? this.accounts.get(apikey) : undefined;
  }

  // ---- definitions ----

  definition(id, account) {
    const d = Object.prototype.hasOwnProperty.call(this.definitions.items, id) ? this.definitions.items[id] : undefined;
    if (!d || d.deleted || !account || d.rfc !== account.rfc) return undefined;
    return d;
  }

  // Definition changes are written one after the other, each whole.
  changeDefinitions(fn) {
    const run = this.defQueue.then(async () => {
      const result = fn(this.definitions);
      await writeJSON(this.definitionsFile, this.definitions);
      return result;
    });
    this.defQueue = run.catch(() => {});
    return run;
  }

  addDefinition(account, body) {
    return this.changeDefinitions((defs) => {
      if (Object.keys(defs.items).length >= LIMITS.definitions) throw new Error('too many definitions');
      const id = String(defs.next++);
      defs.items[id] = { id, rfc: account.rfc, nombre: body.nombre, frecuencia: body.frecuencia,
                         limitearchivos: body.limitearchivos, created: nowText() };
      return defs.items[id];
    });
  }

  updateDefinition(id, body) {
    return this.changeDefinitions((defs) => {
      Object.assign(defs.items[id], { nombre: body.nombre, frecuencia: body.frecuencia,
                                      limitearchivos: body.limitearchivos, updated: nowText() });
    });
  }

  // A deleted definition takes no more uploads; its archives stay.
  deleteDefinition(id) {
    return this.changeDefinitions((defs) => {
      defs.items[id].deleted = nowText();
    });
  }

  // ---- records ----

  loadRecords() {
    for (const def of fs.readdirSync(this.archivesDir)) {
      const folder = path.join(this.archivesDir, def);
      if (!fs.statSync(folder).isDirectory()) continue;
      for (const f of fs.readdirSync(folder)) {
        if (!f.endsWith('.json')) continue;
        const file = path.join(folder, f);
        try {
          const rec = JSON.parse(fs.readFileSync(file, 'utf8'));
          if (rec && typeof rec.id === 'string') this.records.set(rec.id, file);
        } catch (e) {
          process.stderr.write(`skipping unreadable record ${file}: ${e.message}\n`);
        }
      }
    }
  }

  async record(id) {
    const file = this.records.get(id);
    if (!file) return undefined;
    return JSON.parse(await fsp.readFile(file, 'utf8'));
  }

  recordPath(id) {
    return this.records.get(id);
  }

  // Changes to one record run one after the other.
  withRecord(id, fn) {
    const prev = this.recordQueues.get(id) || Promise.resolve();
    const run = prev.then(async () => {
      const rec = await this.record(id);
      if (!rec) return undefined;
      const changed = await fn(rec);
      if (changed) await writeJSON(this.records.get(id), changed);
      return changed || rec;
    });
    const tail = run.catch(() => {});
    this.recordQueues.set(id, tail);
    tail.then(() => {
      if (this.recordQueues.get(id) === tail) this.recordQueues.delete(id);
    });
    return run;
  }

  // Takes an archive name in the definition's folder for a new upload and
  // writes its record. Names are taken synchronously, so two uploads of
  // the same name never get the same file.
  async createRecord(fields) {
    const folder = path.join(this.archivesDir, fields.definition);
    fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
    let name = safeFileName(fields.file, fields.id);
    const taken = (n) => fs.existsSync(path.join(folder, n)) || fs.existsSync(path.join(folder, `${n}.json`));
    if (taken(name)) {
      const ext = path.extname(name);
      name = `${name.slice(0, name.length - ext.length)}-${fields.id.slice(0, 8)}${ext}`;
      if (taken(name)) name = `${fields.id}.zip`;
    }
    const file = path.join(folder, `${name}.json`);
    const rec = { ...fields, file: name, sentName: fields.file, state: STATES.uploading, created: nowText() };
    this.records.set(rec.id, file);
    // Reserve the name before anything awaits.
    fs.writeFileSync(file, `${JSON.stringify(rec, null, 2)}\n`, { mode: 0o600, flag: 'wx' });
    return rec;
  }

  archivePath(rec) {
    return path.join(this.archivesDir, rec.definition, rec.file);
  }

  uploadPath(id) {
    return path.join(this.uploadsDir, id);
  }

  // Every record, for the page and the list command, newest first.
  async allRecords() {
    const out = [];
    for (const id of this.records.keys()) {
      try {
        const rec = await this.record(id);
        if (rec.state === STATES.uploading) {
          rec.received = await fsp.stat(this.uploadPath(id)).then((s) => s.size, () => 0);
        }
        rec.path = rec.noArchive ? '' : this.archivePath(rec);
        out.push(rec);
      } catch {
        // A record removed by hand meanwhile.
      }
    }
    return out.sort((a, b) => (a.created < b.created ? 1 : -1));
  }
}

module.exports = { Store, STATES, LIMITS, writeJSON, safeFileName, DEV_RFC, DEV_NAME };
