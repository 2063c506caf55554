// What every end-to-end run of the administrator pages needs: a real
// Kestova-Server with a fresh data folder on a free loopback port, headless
// Chromium (playwright-core) trusting the server's key, waits on conditions
// and screenshots under $KESTOVA_SCREENSHOTS.
//
// An area's run is a script of its own (e2e/<area>.e2e.mjs, one ctest test
// each):
//
//   import { runArea } from './harness.mjs'
//   await runArea('groups', async (h) => {
//     await h.menu('groups')
//     await h.shot('groups-cs')
//   })
import { spawn, execFileSync } from 'node:child_process'
import fs from 'node:fs'
import crypto from 'node:crypto'
import https from 'node:https'
import net from 'node:net'
import tls from 'node:tls'
import os from 'node:os'
import path from 'node:path'
import { chromium } from 'playwright-core'

export const INITIAL = 'initial-Heslo-42'
export const CHANGED = 'Nove-Heslo-2026'
export const WAIT = 60000

export function log(...a) {
  console.log('e2e:', ...a)
}

export function fail(msg) {
  throw new Error(msg)
}

// Chromium from PATH (or $KESTOVA_CHROMIUM): the project downloads no browser.
export function findChromium() {
  if (process.env.KESTOVA_CHROMIUM) return process.env.KESTOVA_CHROMIUM
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim()
    } catch {
      /* next */
    }
  }
  fail('no chromium on PATH (install the Debian package chromium)')
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer()
    s.on('error', reject)
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => resolve(port))
    })
  })
}

// Polls `fn` until it gives a true value (errors count as not yet).
export async function until(what, fn, timeout = WAIT) {
  const end = Date.now() + timeout
  for (;;) {
    try {
      if (await fn()) return
    } catch {
      /* not yet */
    }
    if (Date.now() > end) fail(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 100))
  }
}

// Holds back the page's first `method` request to `pattern`: `send` makes
// the page send it, `meanwhile` runs while it waits, and then it goes on;
// returns once its answer is in.
export async function whileRequestHeld(page, pattern, method, send, meanwhile) {
  let release, arrived
  const held = new Promise((r) => (release = r))
  const seen = new Promise((r) => (arrived = r))
  let first = true
  const hold = async (route) => {
    if (first && route.request().method() === method) {
      first = false
      arrived(route.request())
      await held
    }
    await route.fallback()
  }
  await page.route(pattern, hold)
  try {
    await send()
    const request = await seen
    await meanwhile()
    release()
    await request.response()
  } finally {
    release()
    await page.unroute(pattern, hold)
  }
}

export function count(text, needle) {
  let n = 0
  for (let i = text.indexOf(needle); i >= 0; i = text.indexOf(needle, i + 1)) n++
  return n
}

export function get(port, pathname) {
  return new Promise((resolve, reject) => {
    https
      .get({ host: '127.0.0.1', port, path: pathname, rejectUnauthorized: false }, (res) => {
        let body = ''
        res.on('data', (c) => (body += c))
        res.on('end', () => resolve({ status: res.statusCode, body }))
      })
      .on('error', reject)
  })
}

export function post(port, pathname, headers, body) {
  return new Promise((resolve, reject) => {
    const req = https.request(
      { host: '127.0.0.1', port, path: pathname, method: 'POST', headers, rejectUnauthorized: false },
      (res) => {
        let text = ''
        res.on('data', (c) => (text += c))
        res.on('end', () => resolve({ status: res.statusCode, body: text }))
      },
    )
    req.on('error', reject)
    req.end(body)
  })
}

// The base64 SHA-256 of the server certificate's public key, for
// Chromium's --ignore-certificate-errors-spki-list: with it the local CA's
// certificate counts as valid, and Chromium keeps the pages in its cache as
// it does for any trusted site (it caches nothing of a site whose
// certificate it finds in error).
export function serverKeyHash(port) {
  return new Promise((resolve, reject) => {
    const s = tls.connect({ host: '127.0.0.1', port, rejectUnauthorized: false }, () => {
      const cert = new crypto.X509Certificate(s.getPeerCertificate(true).raw)
      s.end()
      resolve(crypto.createHash('sha256').update(cert.publicKey.export({ type: 'spki', format: 'der' })).digest('base64'))
    })
    s.on('error', reject)
  })
}

// A server of its own in a fresh data folder: a first start writes the
// configuration, which then moves the server to a free port on loopback
// (with `configure(config, server)` changing anything else first, the
// installation settings of server.data included).
export async function startServer(work, { env: extraEnv = {}, configure } = {}) {
  const serverBinary = process.env.KESTOVA_SERVER_BINARY
  if (!serverBinary) fail('KESTOVA_SERVER_BINARY is not set')
  const data = path.join(work, 'data')
  const appLog = path.join(data, 'logs', 'application.log')
  const configFile = path.join(data, 'config.json')
  const env = { ...process.env, KSSERVICE_DATA_DIR: data, KESTOVA_INITIAL_ADMIN_PASSWORD: INITIAL, ...extraEnv }
  const started = () => {
    try {
      return count(fs.readFileSync(appLog, 'utf8'), 'All server components started successfully')
    } catch {
      return 0
    }
  }
  let runs = 0
  const server = {
    data,
    appLog,
    configFile,
    port: 0,
    base: '',
    process: null,
    readConfig: () => JSON.parse(fs.readFileSync(configFile, 'utf8')),
    writeConfig: (c) => fs.writeFileSync(configFile, JSON.stringify(c, null, 2)),
    async start() {
      const out = fs.openSync(path.join(work, `server-${++runs}.out`), 'w')
      const before = started()
      this.process = spawn(serverBinary, [], { env, stdio: ['ignore', out, out] })
      await until(`start ${runs} of the server`, () => started() > before)
      if (this.port) await until('the port', async () => (await get(this.port, '/healthz')).status === 200)
    },
    async stop() {
      const p = this.process
      if (!p || p.exitCode !== null) return
      const done = new Promise((r) => p.once('exit', r))
      p.kill('SIGTERM')
      await done
    },
    async restart() {
      await this.stop()
      await this.start()
    },
  }
  await server.start()
  await server.stop()
  server.port = await freePort()
  const config = server.readConfig()
  config.grpcServerPort = server.port
  config.grpcServerAddress = ['127.0.0.1']
  if (configure) configure(config, server)
  server.writeConfig(config)
  server.base = `https://127.0.0.1:${server.port}`
  await server.start()
  return server
}

export async function launchBrowser(port) {
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync']
  args.push(`--ignore-certificate-errors-spki-list=${await serverKeyHash(port)}`)
  if (process.getuid?.() === 0) args.push('--no-sandbox')
  return chromium.launch({ executablePath: findChromium(), headless: true, args })
}

export const contextOptions = { ignoreHTTPSErrors: true, viewport: { width: 1366, height: 768 }, acceptDownloads: true }

// The helpers of one page.
export function pageHelpers(page, shots) {
  const h = {
    page,
    async shot(name) {
      await page.waitForLoadState('networkidle').catch(() => {})
      await page.evaluate(() => window.scrollTo(0, 0))
      const file = path.join(shots, `${name}.png`)
      await page.screenshot({ path: file })
      log('screenshot', file)
    },
    async text(selector) {
      const l = page.locator(selector).first()
      await l.waitFor({ timeout: WAIT })
      return (await l.textContent()).trim()
    },
    async waitText(selector, want) {
      await until(`"${want}" in ${selector}`, async () => (await page.locator(selector).first().textContent())?.includes(want))
    },
    async setLanguage(lang) {
      await page.locator('[data-test=language]').selectOption(lang)
    },
    async menu(name) {
      await page.locator(`[data-menu=${name}]`).click()
      await page.waitForLoadState('networkidle').catch(() => {})
    },
    // Logs in through the login page; the initial password is changed
    // first where the server asks for it.
    async login(base, password = CHANGED) {
      await page.goto(`${base}/`)
      await page.locator('[data-test=login-submit]').waitFor()
      await page.fill('[data-test=login-user]', 'admin')
      await page.fill('[data-test=login-password]', password === CHANGED ? INITIAL : password)
      await page.click('[data-test=login-submit]')
      const changeForm = page.locator('[data-test=change-submit]')
      const shell = page.locator('[data-test=logout]')
      await Promise.race([changeForm.waitFor({ timeout: WAIT }), shell.waitFor({ timeout: WAIT })])
      if (await changeForm.isVisible()) {
        await page.fill('[data-test=new-password]', CHANGED)
        await page.fill('[data-test=new-password-repeat]', CHANGED)
        await page.click('[data-test=change-submit]')
        await shell.waitFor({ timeout: WAIT })
      }
    },
  }
  return h
}

// One area's run: a server of its own, a logged-in page at 1366×768 in
// Czech, and `body(h)` with h = the page helpers plus { server, browser,
// context, base, port, work, shots }. On a failure it writes failure.png,
// prints the end of the server log, keeps the data folder and exits 1.
export async function runArea(area, body, options = {}) {
  const shots = path.join(process.env.KESTOVA_SCREENSHOTS ?? path.resolve('screenshots'), area)
  fs.mkdirSync(shots, { recursive: true })
  const work = fs.mkdtempSync(path.join(os.tmpdir(), `kestova-webui-${area}-`))
  let server = null
  let browser = null
  let page = null
  let failed = false
  try {
    server = await startServer(work, options)
    browser = await launchBrowser(server.port)
    const context = await browser.newContext(contextOptions)
    page = await context.newPage()
    page.on('pageerror', (e) => log('page error:', e.message))
    const h = pageHelpers(page, shots)
    await h.login(server.base)
    await body({ ...h, server, browser, context, base: server.base, port: server.port, work, shots })
    log(area, 'passed')
  } catch (e) {
    failed = true
    console.error(`e2e ${area}: FAILED:`, e?.stack ?? e)
    if (page) await page.screenshot({ path: path.join(shots, 'failure.png') }).catch(() => {})
    try {
      console.error(fs.readFileSync(server.appLog, 'utf8').split('\n').slice(-40).join('\n'))
    } catch {
      /* no log */
    }
  } finally {
    await browser?.close().catch(() => {})
    await server?.stop()
    if (!failed) fs.rmSync(work, { recursive: true, force: true })
    else console.error('e2e: data kept in', work)
  }
  process.exit(failed ? 1 : 0)
}

// The installation settings ("installation.json" of the data folder) of a
// stopped server, changed by `change(settings)`.
export function changeInstallation(server, change) {
  const file = path.join(server.data, 'installation.json')
  const settings = JSON.parse(fs.readFileSync(file, 'utf8'))
  change(settings)
  fs.writeFileSync(file, JSON.stringify(settings, null, 2), { mode: 0o600 })
}

export const SIZES = [
  { width: 1366, height: 768 },
  { width: 1024, height: 768 },
]

// Screenshots of the page as it stands in both languages at both sizes
// (<name>-<lang>-<width>.png), each checked to be no wider than the window;
// the page is left in Czech at 1366×768. `ready(lang)` waits until the
// page shows what it should in that language.
export async function shotEverywhere(h, name, ready = async () => {}) {
  for (const lang of ['cs', 'en']) {
    await h.setLanguage(lang)
    for (const size of SIZES) {
      await h.page.setViewportSize(size)
      await ready(lang)
      const wide = await h.page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth)
      if (wide > 0) fail(`${name} in ${lang} at ${size.width} px is ${wide} px wider than the window`)
      await h.shot(`${name}-${lang}-${size.width}`)
    }
  }
  await h.setLanguage('cs')
  await h.page.setViewportSize(SIZES[0])
}

// A JSON request of the logged-in page (its session cookie) → { status, body }.
export function pageFetch(page, method, url, body) {
  return page.evaluate(
    async ([m, u, b]) => {
      const r = await fetch(u, { method: m, headers: b === undefined ? {} : { 'Content-Type': 'application/json' }, body: b === undefined ? undefined : JSON.stringify(b) })
      const text = await r.text()
      let json = null
      try {
        json = JSON.parse(text)
      } catch {
        /* not JSON */
      }
      return { status: r.status, body: json ?? text }
    },
    [method, url, body],
  )
}
