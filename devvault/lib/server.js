// The development vault's HTTP side: the REST calls the agent makes, the
// tus 1.0.0 uploads below each backup definition, and a plain page of what
// it holds on a port of its own. Both listen on 127.0.0.1 only.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const fsp = require('node:fs/promises');
const http = require('node:http');
const { pipeline } = require('node:stream/promises');
const { Server: TusServer } = require('@tus/server');
const { FileStore } = require('@tus/file-store');

const { Store, STATES, LIMITS } = require('./store');
const { renderPage } = require('./page');

const PREFIX = '/api/velk-bkup/v1';
const TUS_VERSION = '1.0.0';
const MAX_JSON_BODY = 64 * 1024;
const DEFAULT_MAX_SIZE = 64 * 1024 * 1024 * 1024;

const reDefinition = new RegExp(`^${PREFIX}/respaldos/([^/]+)$`);
const reCollection = new RegExp(`^${PREFIX}/respaldos/([^/]+)/informacion-resguardada/?$`);
const reUpload = new RegExp(`^${PREFIX}/respaldos/([^/]+)/informacion-resguardada/([^/]*)$`);
const reUploadId = /^[0-9a-f]{32}$/;
const reChecksum = /^[0-9a-fA-F]{64}$/;

class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

function sendJSON(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

// Reads a JSON body of at most MAX_JSON_BODY bytes; its value, or an
// HttpError 400/413.
async function readJSON(req) {
  const declared = Number(req.headers['content-length'] || 0);
  if (declared > MAX_JSON_BODY) throw new HttpError(413, 'cuerpo demasiado grande');
  const parts = [];
  let size = 0;
  for await (const chunk of req) {
    size += chunk.length;
    if (size > MAX_JSON_BODY) throw new HttpError(413, 'cuerpo demasiado grande');
    parts.push(chunk);
  }
  try {
    return JSON.parse(Buffer.concat(parts).toString('utf8'));
  } catch {
    throw new HttpError(400, 'cuerpo invalido');
  }
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function readDefinitionBody(b) {
  if (!isObject(b) || typeof b.nombre !== 'string' || b.nombre.length === 0 || b.nombre.length > LIMITS.nombre ||
      !Number.isSafeInteger(b.frecuencia) || !Number.isSafeInteger(b.limitearchivos) || b.limitearchivos <= 0) {
    throw new HttpError(400, 'cuerpo invalido');
  }
  return { nombre: b.nombre, frecuencia: b.frecuencia, limitearchivos: b.limitearchivos };
}

async function sha256File(file) {
  const hash = crypto.createHash('sha256');
  await pipeline(fs.createReadStream(file, { highWaterMark: 1024 * 1024 }), hash);
  return hash.digest('hex');
}

class Vault {
  // options: dir (data folder), port, pagePort (0: chosen by the system),
  // accounts (extra accounts), maxSize (bytes per upload), log (a function
  // taking one line).
  constructor(options) {
    this.options = options;
    this.log = options.log || ((line) => process.stdout.write(`${line}\n`));
    this.store = new Store(options.dir, options.accounts || []);
    this.pending = new Set();  // uploads being finished
    this.tus = new TusServer({
      path: `${PREFIX}/respaldos`,
      datastore: new FileStore({ directory: this.store.uploadsDir }),
      maxSize: options.maxSize || DEFAULT_MAX_SIZE,
      // Uploads are named by the server; the router has checked the last
      // segment before any request reaches here.
      getFileIdFromRequest: (req, lastPath) => lastPath,
      generateUrl: (req, { proto, host, id }) => {
        const collection = new URL(req.url, 'http://x').pathname.replace(/\/+$/, '');
        return `${proto}://${host}${collection}/${id}`;
      },
      onUploadCreate: (req, res, upload) => this.onCreate(req, res, upload),
      // The last chunk is answered once its bytes are on disk; the checksum
      // and the archive's place follow, so that a large archive's hashing
      // never holds the answer up. A stop in between is finished at start-up.
      onUploadFinish: async (req, res, upload) => {
        const fh = await fsp.open(this.store.uploadPath(upload.id), 'r');
        try {
          await fh.sync();
        } finally {
          await fh.close();
        }
        const done = this.finish(upload.id).catch((e) => this.log(`finishing upload ${upload.id}: ${e.stack || e}`));
        this.pending.add(done);
        done.then(() => this.pending.delete(done));
        return res;
      },
      onResponseError: (req, res, err) => {
        if (err && !err.status_code) this.log(`tus error: ${err.message || err}`);
        return undefined;
      },
    });
  }

  // ---- REST ----

  async validateApikey(req, res) {
    const body = await readJSON(req);
    if (!isObject(body)) throw new HttpError(400, 'cuerpo invalido');
    const account = this.store.account(body.apikey);
    if (!account) return sendJSON(res, 401, { message: 'apikey invalida' });
    sendJSON(res, 200, { idcta: account.idcta, rfc: account.rfc, nombre: account.nombre });
  }

  accountOf(req) {
    const account = this.store.account(req.headers['x-apikey']);
    if (!account) throw new HttpError(401, 'apikey invalida');
    return account;
  }

  async addDefinition(req, res) {
    const account = this.accountOf(req);
    const body = readDefinitionBody(await readJSON(req));
    const d = await this.store.addDefinition(account, body);
    this.log(`definition ${d.id} created: ${d.nombre} (${account.rfc})`);
    // Every member a text: the agent reads this answer as an object of texts.
    sendJSON(res, 201, { id: d.id, nombre: d.nombre });
  }

  async changeDefinition(req, res, id) {
    const account = this.accountOf(req);
    if (!this.store.definition(id, account)) throw new HttpError(404, 'respaldo no encontrado');
    if (req.method === 'DELETE') {
      await this.store.deleteDefinition(id);
      this.log(`definition ${id} deleted`);
      return sendJSON(res, 200, { message: 'eliminado' });
    }
    const body = readDefinitionBody(await readJSON(req));
    await this.store.updateDefinition(id, body);
    this.log(`definition ${id} updated: ${body.nombre}`);
    sendJSON(res, 200, { message: 'actualizado' });
  }

  // PUT .../informacion-resguardada/{uuid} with {estatus: 3, errormsg}.
  async markFailure(req, res, defId, uuid) {
    const account = this.accountOf(req);
    const body = await readJSON(req);
    if (!isObject(body) || body.estatus !== 3 || typeof body.errormsg !== 'string' ||
        body.errormsg.length > LIMITS.errormsg) {
      throw new HttpError(400, 'cuerpo invalido');
    }
    const def = this.store.definition(defId, account);
    if (!def) throw new HttpError(404, 'respaldo no encontrado');
    if (uuid === '') {
      // A run that failed before it announced an archive.
      const id = `failure-${Date.now()}-${crypto.randomBytes(4).toString('hex')}`;
      await this.store.createRecord({ id, definition: defId, definitionName: def.nombre, account: account.rfc,
                                      accountName: account.nombre, file: `${id}`, noArchive: true });
      await this.store.withRecord(id, (rec) => ({ ...rec, state: STATES.failed, error: body.errormsg,
                                                  failedAt: new Date().toISOString() }));
      this.log(`backup ${defId} failed before its upload: ${body.errormsg}`);
      return sendJSON(res, 200, { message: 'actualizado' });
    }
    const rec = await this.store.record(uuid);
    if (!rec || rec.definition !== defId) throw new HttpError(404, 'informacion no encontrada');
    // The archive, if complete, stays: only the state says the run failed.
    await this.store.withRecord(uuid, (r) => ({ ...r, state: STATES.failed, error: body.errormsg,
                                                failedAt: new Date().toISOString() }));
    this.log(`upload ${uuid} marked failed: ${body.errormsg}`);
    sendJSON(res, 200, { message: 'actualizado' });
  }

  // ---- tus ----

  // Checks shared by every tus request; answers and returns false when it
  // refuses.
  tusChecks(req, res, defId) {
    if (req.method === 'OPTIONS') return { ok: true };
    if (req.headers['tus-resumable'] !== TUS_VERSION) {
      res.writeHead(412, { 'Tus-Resumable': TUS_VERSION, 'Tus-Version': TUS_VERSION, 'Content-Length': 0 });
      res.end();
      return { ok: false };
    }
    const account = this.store.account(req.headers['x-apikey']);
    if (!account) {
      sendJSON(res, 401, { message: 'apikey invalida' });
      return { ok: false };
    }
    const def = this.store.definition(defId, account);
    if (!def) {
      sendJSON(res, 404, { message: 'respaldo no encontrado' });
      return { ok: false };
    }
    return { ok: true, account, def };
  }

  async onCreate(req, res, upload) {
    const account = this.store.account(req.headers['x-apikey']);
    const defId = reCollection.exec(new URL(req.url, 'http://x').pathname)[1];
    const def = this.store.definition(defId, account);
    const meta = upload.metadata || {};
    const rec = await this.store.createRecord({
      id: upload.id,
      definition: defId,
      definitionName: def.nombre,
      account: account.rfc,
      accountName: account.nombre,
      file: meta.filename,
      size: upload.size,
      checksum: String(req.headers['x-checksum']).toLowerCase(),
      password: req.headers['x-password'],
      metadataBackup: typeof meta.idrespaldo === 'string' ? meta.idrespaldo : '',
    });
    this.log(`upload ${upload.id} created: ${rec.file}, ${upload.size} bytes, definition ${defId}`);
    // The key is known from the header; it is not kept in the upload's files.
    const { apikey, ...kept } = meta;
    return { res, metadata: kept };
  }

  async create(req, res) {
    const checksum = req.headers['x-checksum'];
    const password = req.headers['x-password'];
    if (typeof checksum !== 'string' || !reChecksum.test(checksum)) {
      return sendJSON(res, 400, { message: 'X-Checksum debe ser el SHA-256 en hexadecimal' });
    }
    if (typeof password !== 'string' || password.length === 0 || password.length > LIMITS.password) {
      return sendJSON(res, 400, { message: 'X-Password requerido' });
    }
    if (req.headers['upload-defer-length'] !== undefined || req.headers['upload-length'] === undefined) {
      return sendJSON(res, 400, { message: 'Upload-Length requerido' });
    }
    return this.tus.handle(req, res);
  }

  // Compares the completed upload with its announced checksum and puts the
  // archive in place under its name. Safe to run again: a start-up after a
  // crash in the middle finishes what was left.
  finish(id) {
    return this.store.withRecord(id, async (rec) => {
      if (rec.state !== STATES.uploading) return undefined;
      const upload = this.store.uploadPath(id);
      const digest = await sha256File(upload);
      const dest = this.store.archivePath(rec);
      try {
        // A second name for the same bytes: the upload stays answerable
        // (HEAD gives its whole length) and the archive costs no copy.
        await fsp.link(upload, dest);
      } catch (e) {
        if (e.code === 'EEXIST') {
          const [a, b] = await Promise.all([fsp.stat(upload), fsp.stat(dest)]);
          if (a.ino !== b.ino) throw new Error(`${dest} exists and is not this upload`);
        } else if (e.code === 'EXDEV' || e.code === 'EPERM' || e.code === 'ENOTSUP') {
          await fsp.copyFile(upload, dest, fs.constants.COPYFILE_EXCL);
        } else {
          throw e;
        }
      }
      const matches = digest === rec.checksum;
      this.log(matches ? `archive complete: ${dest}`
                       : `archive ${dest}: checksum mismatch (announced ${rec.checksum}, received ${digest})`);
      return { ...rec, state: matches ? STATES.complete : STATES.mismatch, sha256: digest,
               completed: new Date().toISOString() };
    });
  }

  // Finishes uploads whose last byte arrived before a stop.
  async recover() {
    for (const rec of await this.store.allRecords()) {
      if (rec.state !== STATES.uploading || rec.noArchive) continue;
      const size = await fsp.stat(this.store.uploadPath(rec.id)).then((s) => s.size, () => -1);
      if (size === rec.size) {
        this.log(`finishing upload ${rec.id} left complete before the last stop`);
        await this.finish(rec.id);
      }
    }
  }

  // ---- routing ----

  async route(req, res) {
    const { pathname } = new URL(req.url, 'http://x');
    let m;
    if (req.method === 'POST' && pathname === `${PREFIX}/validate-apikey`) return this.validateApikey(req, res);
    if (req.method === 'POST' && pathname === `${PREFIX}/respaldos`) return this.addDefinition(req, res);
    if ((m = reDefinition.exec(pathname))) {
      if (req.method === 'PUT' || req.method === 'DELETE') return this.changeDefinition(req, res, m[1]);
      throw new HttpError(405, 'metodo no permitido');
    }
    // A failure mark; with no upload id the path ends in ".../informacion-resguardada/".
    if (req.method === 'PUT' && (m = reUpload.exec(pathname))) return this.markFailure(req, res, m[1], m[2]);
    if ((m = reCollection.exec(pathname))) {
      if (req.method !== 'POST' && req.method !== 'OPTIONS') throw new HttpError(405, 'metodo no permitido');
      if (!this.tusChecks(req, res, m[1]).ok) return undefined;
      if (req.method === 'OPTIONS') return this.tus.handle(req, res);
      return this.create(req, res);
    }
    if ((m = reUpload.exec(pathname))) {
      const [, defId, id] = m;
      // No termination and no download: a confirmed archive is never
      // removed through the API.
      if (!['HEAD', 'PATCH', 'OPTIONS'].includes(req.method)) throw new HttpError(405, 'metodo no permitido');
      if (!this.tusChecks(req, res, defId).ok) return undefined;
      if (req.method !== 'OPTIONS') {
        const rec = reUploadId.test(id) ? await this.store.record(id) : undefined;
        if (!rec || rec.definition !== defId) {
          res.writeHead(404, { 'Tus-Resumable': TUS_VERSION, 'Content-Length': 0 });
          return res.end();
        }
      }
      return this.tus.handle(req, res);
    }
    throw new HttpError(404, 'no encontrado');
  }

  async handle(req, res) {
    try {
      await this.route(req, res);
    } catch (e) {
      const status = e instanceof HttpError ? e.status : 500;
      if (!(e instanceof HttpError)) this.log(`error answering ${req.method} ${req.url}: ${e.stack || e}`);
      if (!res.headersSent) {
        // Whatever is left of the body is not read: close after answering.
        res.setHeader('Connection', 'close');
        sendJSON(res, status, { message: e instanceof HttpError ? e.message : 'error interno' });
      } else {
        res.destroy();
      }
    }
  }

  async handlePage(req, res) {
    const { pathname } = new URL(req.url, 'http://x');
    if (req.method !== 'GET' || pathname !== '/') {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
      return res.end('not found\n');
    }
    const html = renderPage({
      accounts: [...this.store.accounts.values()],
      definitions: Object.values(this.store.definitions.items),
      records: await this.store.allRecords(),
      dir: this.store.dir,
      vaultURL: this.url,
    });
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(html);
  }

  // Listens on both ports; rejects when either cannot be bound.
  async start() {
    await this.recover();
    const listen = (server, port) => new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(port, '127.0.0.1', () => {
        server.removeListener('error', reject);
        resolve(server.address().port);
      });
    });
    this.server = http.createServer((req, res) => {
      this.handle(req, res);
    });
    this.server.headersTimeout = 60 * 1000;
    this.server.requestTimeout = 0;  // a chunk on a slow line may take long
    this.server.on('clientError', (err, socket) => {
      if (socket.writable) socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n');
      else socket.destroy();
    });
    this.pageServer = http.createServer((req, res) => {
      this.handlePage(req, res).catch((e) => {
        this.log(`page: ${e.stack || e}`);
        if (!res.headersSent) res.writeHead(500);
        res.end();
      });
    });
    try {
      this.port = await listen(this.server, this.options.port || 0);
      this.pagePort = await listen(this.pageServer, this.options.pagePort || 0);
    } catch (e) {
      await this.stop();
      throw e;
    }
    this.url = `http://127.0.0.1:${this.port}`;
    this.pageURL = `http://127.0.0.1:${this.pagePort}/`;
    return this;
  }

  // Resolves once every completed upload has been put in place.
  async settled() {
    while (this.pending.size > 0) await Promise.all([...this.pending]);
  }

  async stop() {
    await this.settled();
    const close = (server) => new Promise((resolve) => {
      if (!server || !server.listening) return resolve();
      server.close(() => resolve());
      server.closeAllConnections();
    });
    await Promise.all([close(this.server), close(this.pageServer)]);
  }
}

module.exports = { Vault, PREFIX };
