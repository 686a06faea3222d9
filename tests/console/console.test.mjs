// The web console in a real browser: Debian's chromium, headless, driven by
// playwright-core against the real agent binary and the fake vault. The
// steps follow one administrator from the first visit to signing out, so
// each step starts where the previous one left the console. A screenshot of
// every screen goes to SCREENSHOT_DIR.
//
// Environment: VELKBKUP_BIN, FAKEVAULT_BIN, SCREENSHOT_DIR; CHROMIUM
// (default /usr/bin/chromium).
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFile, spawn } from 'node:child_process'
import fs from 'node:fs'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import readline from 'node:readline'
import { promisify } from 'node:util'
import { chromium } from 'playwright-core'

const AGENT = process.env.VELKBKUP_BIN
const FAKEVAULT = process.env.FAKEVAULT_BIN
const SHOTS = process.env.SCREENSHOT_DIR || path.join(os.tmpdir(), 'velk-console-screenshots')
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium'
const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]

const PASSWORD = 'Clave-de-prueba-1'
const APIKEY = 'dev-apikey' // the account velk-fakevault knows
const RFC = 'XAXX010101000'
const NOMBRE_CTA = 'Cuenta de desarrollo'
const XSS_NAME = '<img src=x onerror=alert(1)>'
const STEP_TIMEOUT = 120_000

// Bootstrap's colours, as the browser computes them.
const WARNING_BG = 'rgb(255, 243, 205)'
const GREEN = 'rgb(25, 135, 84)'
const RED = 'rgb(220, 53, 69)'
const GREY = 'rgb(108, 117, 125)'
const BLUE = 'rgb(13, 110, 253)'

let work // the agent's working folder, the backed-up folder, the browser profile
let vault, agent, base, context, page
const dialogs = [] // JavaScript dialogs the pages opened (none may appear)
let shot = 0

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer()
    srv.once('error', reject)
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address()
      srv.close(() => resolve(port))
    })
  })
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

async function waitFor(what, fn, timeout = 30_000) {
  const end = Date.now() + timeout
  let last
  while (Date.now() < end) {
    try {
      last = await fn()
      if (last) return last
    } catch (e) {
      last = e
    }
    await sleep(100)
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`)
}

async function screenshot(name) {
  shot++
  const file = path.join(SHOTS, `${String(shot).padStart(2, '0')}-${name}.png`)
  await page.screenshot({ path: file, fullPage: true })
}

async function session(p = page) {
  return p.evaluate(() => window.sessionStorage.getItem('Bkup'))
}

async function css(locator, prop) {
  return locator.evaluate((el, prop) => getComputedStyle(el)[prop], prop)
}

// The path and query after "#".
async function hashRoute(p = page) {
  return p.evaluate(() => window.location.hash.replace(/^#/, ''))
}

async function waitForRoute(prefix, p = page) {
  return waitFor(`route ${prefix}`, async () => (await hashRoute(p)).split('?')[0] === prefix)
}

function backupRow(name) {
  return page.locator('tbody tr').filter({ has: page.getByRole('link', { name, exact: true }) })
}

before(async () => {
  assert.ok(AGENT && fs.existsSync(AGENT), `VELKBKUP_BIN must name the agent binary (got ${AGENT})`)
  assert.ok(FAKEVAULT && fs.existsSync(FAKEVAULT), `FAKEVAULT_BIN must name velk-fakevault (got ${FAKEVAULT})`)
  assert.ok(fs.existsSync(CHROMIUM), `${CHROMIUM} is missing: scripts/install-deps.sh installs Debian's chromium`)
  fs.mkdirSync(SHOTS, { recursive: true })
  for (const f of fs.readdirSync(SHOTS)) if (f.endsWith('.png')) fs.rmSync(path.join(SHOTS, f))
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'velk-console-'))
  fs.mkdirSync(path.join(work, 'agent'))
  const folder = path.join(work, 'documentos')
  fs.mkdirSync(path.join(folder, 'sub'), { recursive: true })
  fs.writeFileSync(path.join(folder, 'a.txt'), 'contenido de prueba\n'.repeat(1000))
  fs.writeFileSync(path.join(folder, 'sub', 'b.bin'), Buffer.alloc(256 * 1024, 7))

  vault = spawn(FAKEVAULT, ['0', APIKEY], { stdio: ['ignore', 'pipe', 'inherit'] })
  const vaultURL = await new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: vault.stdout })
    rl.once('line', (l) => resolve(l.trim()))
    vault.once('exit', (code) => reject(new Error(`velk-fakevault ended (${code})`)))
  })
  assert.match(vaultURL, /^http:\/\/127\.0\.0\.1:\d+$/)

  const port = await freePort()
  fs.writeFileSync(path.join(work, 'agent', 'config.json'), JSON.stringify({ APIPort: port }))
  const agentLog = fs.openSync(path.join(work, 'agent', 'stdout.txt'), 'a')
  agent = spawn(AGENT, [], {
    cwd: path.join(work, 'agent'),
    env: { ...process.env, TREVLA_SERVER: vaultURL, VELKBKUP_RETRY_WAIT_MS: '200' },
    stdio: ['ignore', agentLog, agentLog],
  })
  base = `http://127.0.0.1:${port}`
  await waitFor('the agent to answer', async () => (await fetch(base + '/hello')).ok)

  context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 1280, height: 800 },
    permissions: ['clipboard-read', 'clipboard-write'],
  })
  context.setDefaultTimeout(20_000)
  context.on('page', (p) => p.on('dialog', (d) => (dialogs.push(d.message()), d.dismiss())))
  page = context.pages()[0] || (await context.newPage())
  page.on('dialog', (d) => (dialogs.push(d.message()), d.dismiss()))
  page.on('pageerror', (e) => console.error('page error:', e.message))
})

after(async () => {
  await context?.close().catch(() => {})
  agent?.kill('SIGKILL')
  vault?.kill('SIGKILL')
  if (work && process.env.KEEP_WORK !== '1') fs.rmSync(work, { recursive: true, force: true })
})

test('first use: the sign-in screen switches to the password screen', { timeout: STEP_TIMEOUT }, async () => {
  await page.goto(base + '/')
  await waitForRoute('/set')
  await page.getByText('Establecer Contraseña').waitFor()
  await page
    .getByText('Debe establecer la contraseña, despues de esto se le solicitara volver teclear la contraseña para ingresar')
    .waitFor()
  const field = page.getByPlaceholder('Introduzca Contraseña')
  assert.ok(await field.evaluate((el) => el === document.activeElement), 'the password field has the focus')
  const bg = await css(page.locator('.velk-gradient').first(), 'backgroundImage')
  assert.match(bg, /rgb\(43, 58, 138\).*rgb\(25, 41, 56\)/, 'dark blue gradient')
  const logo = page.getByRole('img', { name: 'VELK' })
  assert.equal(Math.round((await logo.boundingBox()).width), 230)
  assert.ok(await logo.evaluate((img) => img.complete && img.naturalWidth > 0), 'the logo is served')
  await screenshot('password-screen')

  await field.fill(PASSWORD)
  await page.getByRole('button', { name: 'Guardar' }).click()
  await waitForRoute('/')
  await page.getByRole('heading', { name: 'Bienvenido a la configuración de respaldos automaticos de VELK' }).waitFor()
  await page.getByRole('button', { name: 'Iniciar Sesión' }).waitFor()
  assert.equal(await page.getByRole('alert').count(), 0)
  await screenshot('sign-in-screen')
})

test('a wrong password shows the agent message in a yellow alert and stores no session', { timeout: STEP_TIMEOUT }, async () => {
  await page.getByPlaceholder('Introduzca Contraseña').fill('no-es-la-clave')
  await page.getByPlaceholder('Introduzca Contraseña').press('Enter')
  const alert = page.getByRole('alert')
  await alert.filter({ hasText: 'Contraseña de administrador no coindice' }).waitFor()
  assert.equal(await css(alert, 'backgroundColor'), WARNING_BG)
  assert.equal(await session(), null)
  assert.equal(await hashRoute(), '/')
  await screenshot('sign-in-wrong-password')
  await alert.getByRole('button').click()
  await alert.waitFor({ state: 'detached' })
})

test('signing in opens the scheduled backups tab with the version in the top bar', { timeout: STEP_TIMEOUT }, async () => {
  await page.getByPlaceholder('Introduzca Contraseña').fill(PASSWORD)
  await page.getByRole('button', { name: 'Iniciar Sesión' }).click()
  await waitForRoute('/main/respaldos')
  await page.getByRole('heading', { name: 'Respaldos Programados' }).waitFor()
  await page.getByText('Configuración de respaldos automaticos WINDOWS V1.1.1').waitFor()
  assert.ok(JSON.parse(await session()).token.split('.').length === 3, 'the session holds the token')
  const tab = page.getByRole('link', { name: 'Respaldos Programados' })
  assert.match(await tab.getAttribute('class'), /\bactive\b/)
  const topLogo = page.getByRole('img', { name: 'VELK Trevla' })
  assert.equal(Math.round((await topLogo.boundingBox()).height), 30)
  await page.getByRole('link', { name: 'Cerrar Sesión' }).waitFor()
  assert.equal(await page.locator('tbody tr').count(), 0, 'no backups yet')
  await screenshot('backups-empty')
})

test('the new backup dialog warns when no account is registered', { timeout: STEP_TIMEOUT }, async () => {
  await page.getByRole('button', { name: 'Programar Nuevo Respaldo' }).click()
  const dlg = page.getByRole('dialog', { name: 'Programar Nuevo Respaldo' })
  await dlg
    .getByText('No hay cuentas registradas, primero registre una cuenta en la pestaña "CUENTAS".', { exact: true })
    .waitFor()
  await screenshot('backup-dialog-no-accounts')
  await dlg.getByRole('button', { name: 'Cerrar', exact: true }).click()
  await dlg.waitFor({ state: 'detached' })
})

test('adding an account: a refused key shows the alert, a good one lists the account', { timeout: STEP_TIMEOUT }, async () => {
  await page.getByRole('link', { name: 'Cuentas' }).click()
  await waitForRoute('/main/cuentas')
  await page.getByRole('heading', { name: 'Cuentas VELK Trevla' }).waitFor()
  assert.match(await hashRoute(), /sort=id/, 'the list query is written into the address')
  await page.getByRole('button', { name: 'Agregar Cuenta' }).click()
  const dlg = page.getByRole('dialog', { name: 'Agregar Cuenta' })
  await dlg.getByText('La llave de la cuenta (ApiKey) es usada para hacer una conexión segura').waitFor()
  assert.match(await dlg.getByRole('link', { name: 'Cuenta VELK Trevla' }).getAttribute('href'), /\/#\/configuracion\/cuenta$/)
  await dlg.getByLabel('Llave de la Cuenta').fill('llave-que-no-existe')
  await dlg.getByRole('button', { name: 'Guardar' }).click()
  const alert = dlg.getByRole('alert')
  await alert.waitFor()
  assert.equal(await css(alert, 'backgroundColor'), WARNING_BG)
  // The vault's refusal, relayed by the agent, in the vault's own words.
  assert.equal((await alert.innerText()).trim(), 'apikey invalida')
  await screenshot('account-dialog-refused')

  await dlg.getByLabel('Llave de la Cuenta').fill(APIKEY)
  await dlg.getByRole('button', { name: 'Guardar' }).click()
  await dlg.waitFor({ state: 'detached' })
  const row = page.locator('tbody tr').filter({ hasText: RFC })
  await row.waitFor()
  assert.equal(await row.locator('td').nth(1).innerText(), NOMBRE_CTA)
  const badge = row.locator('.badge')
  assert.equal(await badge.innerText(), 'Activo')
  assert.equal(await css(badge, 'backgroundColor'), GREEN)
  await screenshot('accounts')
})

test('creating a backup sends 14:30 as 14:30:00, frecuencia 1 and limitearchivos 70', { timeout: STEP_TIMEOUT }, async () => {
  await page.getByRole('link', { name: 'Respaldos Programados' }).click()
  await waitForRoute('/main/respaldos')
  await page.getByRole('button', { name: 'Programar Nuevo Respaldo' }).click()
  const dlg = page.getByRole('dialog', { name: 'Programar Nuevo Respaldo' })
  await dlg.getByLabel('Cuenta de VELK Trevla').selectOption({ label: `${RFC} - ${NOMBRE_CTA}` })
  await dlg.getByLabel('Nombre del respaldo').fill('Documentos')
  await dlg.getByLabel('Directorio a respaldar').fill(path.join(work, 'documentos'))
  await dlg.getByLabel('Realizar respaldo a las :').fill('14:30')
  assert.equal(await dlg.getByRole('alert').count(), 0, 'accounts exist: no warning')
  await screenshot('backup-dialog-new')
  const [req] = await Promise.all([
    page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/api/velk-bkup/v1/respaldos-programados')),
    dlg.getByRole('button', { name: 'Guardar' }).click(),
  ])
  const body = req.postDataJSON()
  assert.equal(body.hora, '14:30:00')
  assert.equal(body.frecuencia, 1)
  assert.equal(body.limitearchivos, 70)
  assert.equal(body.nombre, 'Documentos')
  assert.equal(typeof body.idcta, 'string')
  await dlg.waitFor({ state: 'detached' })
  const row = backupRow('Documentos')
  await row.waitFor()
  const cells = await row.locator('td').allInnerTexts()
  assert.deepEqual(cells.slice(1, 4), [path.join(work, 'documentos'), 'Diario', '14:30:00'])
  assert.equal(cells[5], RFC)
  const badge = row.locator('.badge')
  assert.equal(await badge.innerText(), 'Pendiente')
  assert.equal(await css(badge, 'backgroundColor'), GREY)
  await screenshot('backups-one')
})

test('a failed save keeps the dialog open with the agent message', { timeout: STEP_TIMEOUT }, async () => {
  await page.getByRole('button', { name: 'Programar Nuevo Respaldo' }).click()
  const dlg = page.getByRole('dialog', { name: 'Programar Nuevo Respaldo' })
  await dlg.getByLabel('Cuenta de VELK Trevla').selectOption({ label: `${RFC} - ${NOMBRE_CTA}` })
  await dlg.getByLabel('Nombre del respaldo').fill('Sin carpeta')
  await dlg.getByLabel('Directorio a respaldar').fill(path.join(work, 'no-existe'))
  await dlg.getByRole('button', { name: 'Guardar' }).click()
  await dlg.getByRole('alert').filter({ hasText: 'La carpeta no existe' }).waitFor()
  assert.equal(await dlg.getByLabel('Nombre del respaldo').inputValue(), 'Sin carpeta')
  await screenshot('backup-dialog-error')
  await dlg.getByRole('button', { name: 'Cerrar', exact: true }).click()
  await dlg.waitFor({ state: 'detached' })
})

test('a backup named like markup is shown as text', { timeout: STEP_TIMEOUT }, async () => {
  await page.getByRole('button', { name: 'Programar Nuevo Respaldo' }).click()
  const dlg = page.getByRole('dialog', { name: 'Programar Nuevo Respaldo' })
  await dlg.getByLabel('Cuenta de VELK Trevla').selectOption({ label: `${RFC} - ${NOMBRE_CTA}` })
  await dlg.getByLabel('Nombre del respaldo').fill(XSS_NAME)
  await dlg.getByLabel('Directorio a respaldar').fill(path.join(work, 'documentos'))
  await dlg.getByRole('button', { name: 'Guardar' }).click()
  await dlg.waitFor({ state: 'detached' })
  const link = page.getByRole('link', { name: XSS_NAME, exact: true })
  await link.waitFor()
  assert.equal(await link.innerText(), XSS_NAME)
  assert.equal(await page.locator('tbody img').count(), 0, 'no element made from the name')
  await sleep(1500) // a few refreshes
  assert.deepEqual(dialogs, [], 'no script ran')
  await screenshot('backups-markup-name')
})

test('"Realizar Ahora" runs the backup until the badge reads Completado', { timeout: STEP_TIMEOUT }, async () => {
  const row = backupRow('Documentos')
  const seen = new Set()
  const [req] = await Promise.all([
    page.waitForRequest((r) => r.method() === 'PATCH' && /\/respaldos-programados\/\d+$/.test(r.url())),
    row.getByRole('button', { name: 'Realizar Ahora' }).click(),
  ])
  assert.equal(req.postData(), '{}')
  const badge = row.locator('.badge')
  await waitFor(
    'the badge to read Completado',
    async () => {
      const t = await badge.innerText()
      seen.add(t)
      if (/^Cargando \d+%$/.test(t)) assert.equal(await css(badge, 'backgroundColor'), BLUE)
      return t === 'Completado'
    },
    90_000,
  )
  assert.equal(await css(badge, 'backgroundColor'), GREEN)
  for (const t of seen) assert.match(t, /^(Pendiente|Comprimiendo|Cargando \d{1,3}%|Completado)$/, `badge text ${t}`)
  console.log('# badge texts seen during the run:', [...seen].join(', '))
  await screenshot('backup-completed')
})

test('the badge follows an upload in progress and shows every status', { timeout: STEP_TIMEOUT }, async () => {
  // The run above is over in a moment on loopback; here the list answers
  // are scripted so that the progress and every status code are seen.
  const real = await (
    await fetch(base + '/api/velk-bkup/v1/respaldos-programados', { headers: { 'X-Token': JSON.parse(await session()).token } })
  ).json()
  const doc = real.find((r) => r.nombre === 'Documentos')
  let progress = 45
  const rows = () => [
    { ...doc, estatus: 1, porcentajecompletado: progress },
    { ...doc, id: '9001', nombre: 'Pendiente', estatus: 0 },
    { ...doc, id: '9002', nombre: 'Comprimiendo', estatus: 4 },
    { ...doc, id: '9003', nombre: 'Fallido', estatus: 3 },
    { ...doc, id: '9004', nombre: 'Desconocido', estatus: 7 },
  ]
  const pattern = /\/api\/velk-bkup\/v1\/respaldos-programados(\?.*)?$/
  await page.route(pattern, (route) =>
    route.request().method() === 'GET'
      ? route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(rows()) })
      : route.continue(),
  )
  try {
    const badge = backupRow('Documentos').locator('.badge')
    await waitFor('Cargando 45%', async () => (await badge.innerText()) === 'Cargando 45%')
    assert.equal(await css(badge, 'backgroundColor'), BLUE)
    const expect = [
      ['Pendiente', 'Pendiente', GREY],
      ['Comprimiendo', 'Comprimiendo', GREY],
      ['Fallido', 'Error', RED],
    ]
    for (const [name, text, colour] of expect) {
      const b = backupRow(name).locator('.badge')
      assert.equal(await b.innerText(), text)
      assert.equal(await css(b, 'backgroundColor'), colour)
    }
    assert.equal(await backupRow('Desconocido').locator('.badge').count(), 0, 'an unknown code shows no badge')
    await screenshot('backups-statuses')
    progress = 80
    const start = Date.now()
    await waitFor('Cargando 80%', async () => (await badge.innerText()) === 'Cargando 80%', 5000)
    assert.ok(Date.now() - start < 2500, 'the badge follows within about a second')
  } finally {
    await page.unroute(pattern)
  }
  await waitFor('the real list', async () => (await backupRow('Desconocido').count()) === 0)
})

test('the detail shows the record and stops the refresh while open', { timeout: STEP_TIMEOUT }, async () => {
  let listLoads = 0
  const count = (r) => {
    if (r.method() === 'GET' && /\/respaldos-programados(\?|$)/.test(r.url())) listLoads++
  }
  page.on('request', count)
  try {
    await page.getByRole('link', { name: 'Documentos', exact: true }).click()
    const detail = page.locator('.velk-detail')
    await detail.getByText('Fecha Ultimo Respaldo:').waitFor()
    const text = await detail.innerText()
    assert.match(text, /Fecha Ultimo Respaldo:\s*\d{4}-\d\d-\d\d \d\d:\d\d:\d\d/)
    assert.match(text, /Fecha Siguiente Respaldo:\s*\d{4}-\d\d-\d\d 14:30:00/)
    assert.ok(text.includes(`Cuenta:`) && text.includes(`${RFC} - ${NOMBRE_CTA}`), text)
    assert.ok(!text.includes('Intentos Fallidos:'), 'no failed runs: no line')
    assert.ok(!text.includes('Mensaje de Error:'), 'no error: no line')
    await screenshot('backup-detail')
    listLoads = 0
    await sleep(2500)
    assert.equal(listLoads, 0, 'no refresh while the detail is open')
    await page.getByRole('link', { name: 'Documentos', exact: true }).click()
    await detail.waitFor({ state: 'detached' })
    await waitFor('the refresh to resume', async () => listLoads >= 2, 5000)
  } finally {
    page.off('request', count)
  }
})

test('changing a backup from its detail', { timeout: STEP_TIMEOUT }, async () => {
  await page.getByRole('link', { name: 'Documentos', exact: true }).click()
  await page.getByRole('button', { name: 'Modificar Respaldo Programado' }).click()
  const dlg = page.getByRole('dialog', { name: 'Modificar Respaldo Programado' })
  assert.equal(await dlg.getByLabel('Nombre del respaldo').inputValue(), 'Documentos')
  assert.equal(await dlg.getByLabel('Realizar respaldo a las :').inputValue(), '14:30')
  await dlg.getByLabel('Realizar respaldo a las :').fill('03:15')
  await screenshot('backup-dialog-edit')
  const [req] = await Promise.all([
    page.waitForRequest((r) => r.method() === 'PUT' && /\/respaldos-programados\/\d+$/.test(r.url())),
    dlg.getByRole('button', { name: 'Guardar' }).click(),
  ])
  const body = req.postDataJSON()
  assert.equal(body.hora, '03:15:00')
  assert.equal(body.limitearchivos, 70, 'the stored limit is kept')
  await dlg.waitFor({ state: 'detached' })
  await waitFor('the new time in the list', async () => (await backupRow('Documentos').locator('td').nth(3).innerText()) === '03:15:00')
})

test('deleting a backup asks first and removes its row', { timeout: STEP_TIMEOUT }, async () => {
  await page.getByRole('link', { name: XSS_NAME, exact: true }).click()
  await page.getByRole('button', { name: 'Eliminar' }).click()
  const dlg = page.getByRole('dialog', { name: '¿Desea eliminar este respaldo programado?' })
  await dlg
    .getByText('Solamente se borrara el proceso programado, los archivos de respaldo seguirán disponibles en Trevla')
    .waitFor()
  await screenshot('backup-delete-confirm')
  await dlg.getByRole('button', { name: 'Cancelar' }).click()
  await dlg.waitFor({ state: 'detached' })
  assert.equal(await page.getByRole('link', { name: XSS_NAME, exact: true }).count(), 1, 'Cancelar keeps it')

  await page.getByRole('button', { name: 'Eliminar' }).click()
  const [req] = await Promise.all([
    page.waitForRequest((r) => r.method() === 'DELETE' && /\/respaldos-programados\/\d+$/.test(r.url())),
    dlg.getByRole('button', { name: 'Aceptar' }).click(),
  ])
  assert.ok(req)
  await page.getByRole('link', { name: XSS_NAME, exact: true }).waitFor({ state: 'detached' })
  assert.equal(await backupRow('Documentos').count(), 1)
  assert.deepEqual(dialogs, [])
})

test('the events tab shows, copies and empties the logs', { timeout: STEP_TIMEOUT }, async () => {
  await page.getByRole('link', { name: 'Eventos' }).click()
  await waitForRoute('/logs')
  await page.getByRole('heading', { name: 'Eventos del servicio' }).waitFor()
  const log = page.locator('pre.velk-log')
  await log.filter({ hasText: 'Se ha agregado el respaldo programado Documentos' }).waitFor()
  assert.equal(await css(log, 'backgroundColor'), 'rgb(241, 243, 245)')
  const infoText = await log.innerText()
  assert.ok(infoText.includes(XSS_NAME), 'log lines are text')
  assert.equal(await page.locator('pre.velk-log img').count(), 0)
  await screenshot('events-info')

  await page.getByRole('button', { name: 'Copiar a portapapeles' }).click()
  const copied = await page.evaluate(() => navigator.clipboard.readText())
  const served = await (await fetch(base + '/api/velk-bkup/v1/logs/info', { headers: { 'X-Token': JSON.parse(await session()).token } })).text()
  assert.ok(copied.length > 0 && served.startsWith(copied), 'the clipboard holds the log text')

  await page.getByText('Error', { exact: true }).click()
  await log.filter({ hasText: 'Contraseña de administrador no coindice' }).waitFor()
  await screenshot('events-error')
  await page.getByRole('button', { name: 'Borrar' }).click()
  const dlg = page.getByRole('dialog', { name: '¿Desea eliminar los eventos?' })
  const [req] = await Promise.all([
    page.waitForRequest((r) => r.method() === 'DELETE' && r.url().endsWith('/logs/error')),
    dlg.getByRole('button', { name: 'Aceptar' }).click(),
  ])
  assert.ok(req)
  await page.getByText('No hay registro de errores', { exact: true }).waitFor()
  await screenshot('events-error-empty')
  await page.getByText('Información', { exact: true }).click()
  await log.filter({ hasText: 'Se ha agregado' }).waitFor()
})

test('signing out returns to the sign-in screen without a session', { timeout: STEP_TIMEOUT }, async () => {
  await page.getByRole('link', { name: 'Cerrar Sesión' }).click()
  await waitForRoute('/')
  await page.getByRole('button', { name: 'Iniciar Sesión' }).waitFor()
  assert.equal(await session(), null)
  await screenshot('signed-out')
})

test('401: a refused token or a new tab lands on the sign-in screen', { timeout: STEP_TIMEOUT }, async () => {
  await page.getByPlaceholder('Introduzca Contraseña').fill(PASSWORD)
  await page.getByRole('button', { name: 'Iniciar Sesión' }).click()
  await waitForRoute('/main/respaldos')
  // A token signed under another key, as after a restart of the agent.
  const [h, c] = JSON.parse(await session()).token.split('.')
  await page.evaluate((t) => window.sessionStorage.setItem('Bkup', JSON.stringify({ token: t })), `${h}.${c}.AAAA`)
  await page.getByRole('link', { name: 'Cuentas' }).click()
  await waitForRoute('/')
  await page.getByRole('button', { name: 'Iniciar Sesión' }).waitFor()
  assert.equal(await session(), null)

  await page.getByPlaceholder('Introduzca Contraseña').fill(PASSWORD)
  await page.getByRole('button', { name: 'Iniciar Sesión' }).click()
  await waitForRoute('/main/respaldos')
  const tab = await context.newPage()
  try {
    await tab.goto(base + '/#/main/cuentas')
    await waitForRoute('/', tab)
    await tab.getByRole('button', { name: 'Iniciar Sesión' }).waitFor()
    assert.equal(await session(tab), null)
  } finally {
    await tab.close()
  }
  assert.notEqual(await session(), null, 'the first tab keeps its session')
})

test('307: after the password is cleared the console asks for a new one', { timeout: STEP_TIMEOUT }, async () => {
  await promisify(execFile)(AGENT, ['resetpswd'], { cwd: path.join(work, 'agent') })
  await page.getByRole('link', { name: 'Cuentas' }).click()
  await waitForRoute('/set')
  await page.getByText('Establecer Contraseña').waitFor()
  assert.equal(await session(), null)
  await screenshot('password-screen-after-reset')
  await page.getByPlaceholder('Introduzca Contraseña').fill(PASSWORD + '-2')
  await page.getByRole('button', { name: 'Guardar' }).click()
  await waitForRoute('/')
  await page.getByPlaceholder('Introduzca Contraseña').fill(PASSWORD + '-2')
  await page.getByRole('button', { name: 'Iniciar Sesión' }).click()
  await waitForRoute('/main/respaldos')
  await backupRow('Documentos').waitFor()
  assert.deepEqual(dialogs, [])
})

test('307 on sign-in: the password screen shows the agent message', { timeout: STEP_TIMEOUT }, async () => {
  await page.getByRole('link', { name: 'Cerrar Sesión' }).click()
  await waitForRoute('/')
  await page.getByRole('button', { name: 'Iniciar Sesión' }).waitFor()
  // Cleared while the sign-in screen is already open.
  await promisify(execFile)(AGENT, ['resetpswd'], { cwd: path.join(work, 'agent') })
  await page.getByPlaceholder('Introduzca Contraseña').fill(PASSWORD + '-2')
  await page.getByRole('button', { name: 'Iniciar Sesión' }).click()
  await waitForRoute('/set')
  const alert = page.getByRole('alert').filter({ hasText: 'Debe establecer la contraseña del administrador' })
  await alert.waitFor()
  assert.equal(await css(alert, 'backgroundColor'), WARNING_BG)
  assert.equal(await session(), null)
  await screenshot('password-screen-after-307')
  assert.deepEqual(dialogs, [])
})
