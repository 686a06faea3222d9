// The plain page of what the development vault holds.
'use strict';

function esc(v) {
  return String(v ?? '').replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

function table(headers, rows) {
  if (rows.length === 0) return '<p>None yet.</p>';
  const head = headers.map((h) => `<th>${esc(h)}</th>`).join('');
  const body = rows.map((r) => `<tr>${r.map((c) => `<td>${esc(c)}</td>`).join('')}</tr>`).join('\n');
  return `<table><thead><tr>${head}</tr></thead><tbody>\n${body}\n</tbody></table>`;
}

function stateText(rec) {
  if (rec.state === 'uploading') return `uploading (${rec.received ?? 0} of ${rec.size} bytes)`;
  if (rec.state === 'failed') return `failed: ${rec.error}`;
  return rec.state;
}

function renderPage({ accounts, definitions, records, dir, vaultURL }) {
  return `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><meta http-equiv="refresh" content="5">
<title>Development vault</title>
<style>body{font-family:sans-serif;margin:2em}table{border-collapse:collapse}
td,th{border:1px solid #ccc;padding:.3em .6em;text-align:left;vertical-align:top}code,td{font-family:monospace}</style>
</head><body>
<h1>Development vault</h1>
<p>Serving the agent at <code>${esc(vaultURL)}</code>; data in <code>${esc(dir)}</code>. This page reloads every 5 seconds.</p>
<h2>Accounts</h2>
${table(['RFC', 'Name', 'API key'], accounts.map((a) => [a.rfc, a.nombre, a.apikey]))}
<h2>Backup definitions</h2>
${table(['Id', 'Name', 'Account', 'Archives kept', 'Created', 'Deleted'],
        definitions.map((d) => [d.id, d.nombre, d.rfc, d.limitearchivos, d.created, d.deleted || '']))}
<h2>Archives</h2>
${table(['Archive', 'State', 'Password', 'Size', 'SHA-256 announced', 'Backup', 'Account', 'Created'],
        records.map((r) => [r.path || '(none)', stateText(r), r.password || '', r.size ?? '', r.checksum || '',
                            `${r.definition} ${r.definitionName || ''}`, r.account, r.created]))}
</body></html>
`;
}

module.exports = { renderPage };
