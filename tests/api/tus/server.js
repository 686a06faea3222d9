// A reference tus server for the upload client's conformance test.
//   node server.js DIRECTORY PATH [relative]
// Serves tus 1.0.0 on 127.0.0.1 at a free port, stores uploads in
// DIRECTORY (one file per upload, named by its id), and prints the port.
'use strict';
const http = require('node:http');
const { Server } = require('@tus/server');
const { FileStore } = require('@tus/file-store');

const [directory, path, mode] = process.argv.slice(2);
const tus = new Server({
  path,
  datastore: new FileStore({ directory }),
  relativeLocation: mode === 'relative',
});
const host = http.createServer((req, res) => tus.handle(req, res));
host.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${host.address().port}\n`);
});
