// Opens the built pages in headless Chromium with the program played by
// the test: the pages are served from a loopback HTTP server (a secure
// context, so the clipboard works), bound calls are answered from the
// test's table (by method id), "/whttp" requests from its routes, and page
// events are pushed by the test or held back until the page calls
// FrontendReady, as the program does. Every bound call and data request is
// recorded in order.
//
//   const pages = await launchPages({ dist, shots })
//   const s = await pages.open('/datasource', {
//     calls: { [ids.StartOnlineTransaction]: defer() },
//     routes: { '/whttp/datasources': json([...]), '/whttp/transaction-scan?side=back': defer() },
//     held: [['TRANSACTION-MESSAGE', 'Čekání...']],
//   })
//   await s.waitCall(ids.StartOnlineTransaction)
//   s.release(ids.StartOnlineTransaction, fail('no link'))
//   await s.releaseRoute('/whttp/transaction-scan?side=back', json({ imageData }))
//   await s.emit('export', 'DONE')
//   await s.shot('datasource-busy')
//   await s.close(); await pages.close()
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import http from 'node:http'
import path from 'node:path'
import { chromium } from 'playwright-core'

const WAIT = 30000

// The id of a bound method: the 32-bit FNV-1a hash of "main.<service>.<method>".
export function bindingId(service, method) {
  let h = 0x811c9dc5
  for (const b of new TextEncoder().encode(`main.${service}.${method}`)) {
    h ^= b
    h = Math.imul(h, 0x01000193) >>> 0
  }
  return h >>> 0
}

// The bound methods the pages use, by service, and their ids by name.
const methods = {
  MainService: [
    'GetConfig', 'CloseWindowTransactionOnEsc', 'CloseWindowTransaction', 'CloseWindowPrintQRCZ',
    'GetSystemTheme', 'GetSystemColors', 'FrontendReady',
  ],
  API: [
    'StartOnlineTransaction', 'StartedTransactionInitialInfo', 'CompleteTransaction', 'ExportData',
    'GetCurrentCzEdokladyQRValidTo', 'RegenerateCzEdokladyQR', 'GetSystemLocale',
  ],
}
export const ids = Object.fromEntries(
  Object.entries(methods).flatMap(([service, names]) => names.map((m) => [m, bindingId(service, m)])),
)
// The page's ready() call, recorded under this id.
export const READY = -1
// The round trip of barrier(), not recorded.
const BARRIER = -2

// Answers of bound calls.
export const ok = (value) => ({ kind: 'ok', value })
export const fail = (message) => ({ kind: 'fail', message })
// Answered later by Session.release() (a bound call) or
// Session.releaseRoute() (a "/whttp" route).
export const defer = () => ({ kind: 'defer' })

// Answers of "/whttp" routes.
export const json = (value, status = 200) => ({ status, contentType: 'application/json', body: JSON.stringify(value) })
export const html = (body, status = 200) => ({ status, contentType: 'text/html; charset=utf-8', body })
export const plain = (body, status) => ({
  status,
  contentType: 'text/plain; charset=utf-8',
  headers: { 'X-Content-Type-Options': 'nosniff' },
  body,
})

const defaults = {
  [ids.GetConfig]: ok({ serverUrl: 'https://127.0.0.1:1', validateCert: true, logLevel: 'debug' }),
  [ids.GetSystemColors]: ok({ theme: 'light', accentColor: '#0078D4', accentLight: '#106EBE', accentDark: '#005A9E' }),
  [ids.FrontendReady]: ok(undefined),
  [ids.CloseWindowTransaction]: ok(undefined),
  [ids.CloseWindowPrintQRCZ]: ok(undefined),
  [ids.CloseWindowTransactionOnEsc]: ok(undefined),
}

// The browser context of a session unless the suite or the session says
// otherwise.
const contextDefaults = { viewport: { width: 800, height: 600 }, colorScheme: 'light', locale: 'cs-CZ', timezoneId: 'Europe/Prague' }
const contextKeys = ['viewport', 'colorScheme', 'timezoneId']

// Chromium from $KESTOVA_CHROMIUM or PATH; null when there is none (the
// project downloads no browser).
export function findChromium() {
  if (process.env.KESTOVA_CHROMIUM) return process.env.KESTOVA_CHROMIUM
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      const p = execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim()
      if (p) return p
    } catch {
      /* next */
    }
  }
  return null
}

const mime = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.ttf': 'font/ttf',
  '.eot': 'application/vnd.ms-fontobject',
}

// Serves the files of dist on 127.0.0.1.
function serveFiles(dist) {
  const root = path.resolve(dist)
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x')
    const file = path.resolve(root, '.' + decodeURIComponent(url.pathname === '/' ? '/index.html' : url.pathname))
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404, { 'Content-Type': 'text/plain' })
      res.end('404 page not found\n')
      return
    }
    res.writeHead(200, { 'Content-Type': mime[path.extname(file)] ?? 'application/octet-stream' })
    fs.createReadStream(file).pipe(res)
  })
  return new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(0, '127.0.0.1', () => resolve(server))
  })
}

// The program's page runtime as the pages see it, in the top frame only.
function runtimeScript() {
  if (window !== window.top) return
  const subscribers = new Map()
  const call = (id, args) =>
    window.__harnessCall(id, args).then((r) => {
      if (r && r.error !== undefined) throw new Error(r.error)
      return r ? r.value : undefined
    })
  window.kestova = {
    call: (id, ...args) => call(id, args),
    on(name, fn) {
      let set = subscribers.get(name)
      if (!set) subscribers.set(name, (set = new Set()))
      set.add(fn)
      return () => set.delete(fn)
    },
    ready: () => call(-1, []),
  }
  window.__harnessBarrier = () => call(-2, [])
  Object.defineProperty(window, '__kestovaEmit', {
    value: (name, values) => {
      const set = subscribers.get(name)
      if (set) for (const fn of [...set]) fn(...values)
    },
  })
  window.__harnessListeners = (name) => subscribers.get(name)?.size ?? 0
}

// Starts Chromium and the file server. `args` are added to Chromium's
// command line; `context` replaces defaults of every session's browser
// context (viewport, colorScheme, timezoneId; undefined for the host's).
export async function launchPages({ dist, shots, args = [], context = {}, executablePath = findChromium() }) {
  if (!executablePath) throw new Error('no chromium on PATH (install the Debian package chromium)')
  if (!fs.existsSync(path.join(dist, 'index.html'))) throw new Error(`no built pages in ${dist}`)
  fs.mkdirSync(shots, { recursive: true })
  const server = await serveFiles(dist)
  try {
    const browser = await chromium.launch({ executablePath, args: ['--no-sandbox', ...args] })
    return new Pages(browser, server, shots, { ...contextDefaults, ...context })
  } catch (e) {
    await new Promise((r) => server.close(r))
    throw e
  }
}

class Pages {
  constructor(browser, server, shots, context) {
    this.browser = browser
    this.server = server
    this.base = `http://127.0.0.1:${server.address().port}/`
    this.shots = shots
    this.context = context
  }

  // Opens the hash route in a fresh browser context. `clock` installs
  // Playwright's clock before the page loads (`pauseAt` then pauses it);
  // viewport, colorScheme and timezoneId override the suite's.
  async open(route, { calls = {}, routes = {}, held = [], clock, pauseAt, ...options } = {}) {
    const settings = { ...this.context }
    for (const k of contextKeys) if (options[k] !== undefined) settings[k] = options[k]
    const context = await this.browser.newContext(settings)
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: this.base.slice(0, -1) })
    const s = new Session(this, context, { ...defaults, ...calls }, routes, held)
    await s.start(route, clock, pauseAt)
    return s
  }

  async close() {
    await this.browser.close()
    await new Promise((r) => this.server.close(r))
  }
}

class Session {
  constructor(pages, context, answers, routes, held) {
    this.pages = pages
    this.context = context
    this.answers = answers
    this.routes = routes
    this.held = held
    this.calls = []
    this.requests = []
    this.pageErrors = []
    this.console = []
    this.waiters = []
    this.deferred = new Map()
    this.deferredRoutes = new Map()
  }

  async start(route, clock, pauseAt) {
    const { context } = this
    await context.route(`${this.pages.base}whttp/**`, (r) => this.serve(r))
    await context.exposeFunction('__harnessCall', (id, args) => this.answer(id, args))
    await context.addInitScript(runtimeScript)
    this.page = await context.newPage()
    this.page.on('pageerror', (e) => this.pageErrors.push(String(e)))
    this.page.on('console', (m) => this.console.push(`${m.type()}: ${m.text()}`))
    // The clock runs in real time from its install until the pause, and a
    // pause that has passed already fails; on a loaded machine the two calls
    // can lie seconds apart. With a pause given, the clock therefore starts
    // an hour before it: no page is loaded yet, so no timer sees the jump.
    if (clock) {
      const start = pauseAt === undefined ? clock : { ...clock, time: new Date(new Date(pauseAt).getTime() - 3_600_000) }
      await context.clock.install(start)
    }
    if (pauseAt !== undefined) await context.clock.pauseAt(pauseAt)
    await this.page.goto(`${this.pages.base}index.html#${route}`)
  }

  // Answers a "/whttp" request from the routes, by path with query or by
  // path alone.
  async serve(r) {
    const url = new URL(r.request().url())
    const key = url.pathname + url.search
    this.requests.push({ method: r.request().method(), path: key })
    this.notify()
    let a = this.routes[key] ?? this.routes[url.pathname]
    if (typeof a === 'function') a = await a(url)
    a ??= plain('404 page not found\n', 404)
    if (a.kind === 'defer') {
      const answer = new Promise((resolve) => this.deferredRoutes.set(key, resolve))
      this.notify()
      a = await answer
    }
    return r.fulfill({ status: a.status, contentType: a.contentType, headers: a.headers, body: a.body })
  }

  async answer(id, args) {
    if (id === BARRIER) return { value: null }
    this.calls.push({ id, args })
    this.notify()
    let a = id === READY ? ok(undefined) : this.answers[id]
    if (typeof a === 'function') a = await a(args, this)
    a ??= fail('unknown method')
    if (a.kind === 'defer') a = await new Promise((resolve) => this.deferred.set(id, resolve))
    if (id === ids.FrontendReady && this.held.length) {
      const held = this.held
      this.held = []
      for (const [name, ...values] of held) await this.emit(name, ...values)
    }
    return a.kind === 'fail' ? { error: a.message } : { value: a.value ?? null }
  }

  // Answers a call that waits on defer().
  release(id, answer = ok(undefined)) {
    const r = this.deferred.get(id)
    if (!r) throw new Error(`no call of ${id} waits`)
    this.deferred.delete(id)
    r(answer)
  }

  // Answers a "/whttp" request that waits on defer(), once it came.
  async releaseRoute(key, answer) {
    await this.until(`a request for ${key}`, () => this.deferredRoutes.has(key))
    const r = this.deferredRoutes.get(key)
    this.deferredRoutes.delete(key)
    r(answer)
  }

  callsOf(id) {
    return this.calls.filter((c) => c.id === id)
  }

  notify() {
    for (const w of [...this.waiters]) w()
  }

  // Resolves once `test()` holds, checked after each call and request.
  until(what, test, timeout = WAIT) {
    if (test()) return Promise.resolve()
    return new Promise((resolve, reject) => {
      const w = () => {
        if (!test()) return
        clearTimeout(timer)
        this.waiters = this.waiters.filter((x) => x !== w)
        resolve()
      }
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((x) => x !== w)
        reject(new Error(`timed out waiting for ${what}; calls: ${JSON.stringify(this.calls.map((c) => c.id))}`))
      }, timeout)
      this.waiters.push(w)
    })
  }

  // Resolves with the n-th call of the method once it arrived.
  async waitCall(id, n = 1) {
    await this.until(`call ${n} of ${id}`, () => this.callsOf(id).length >= n)
    return this.callsOf(id)[n - 1]
  }

  // Returns once every bound call the page made before has been recorded.
  async barrier() {
    await this.page.evaluate(() => window.__harnessBarrier())
  }

  // Pushes a page event with its values.
  async emit(name, ...values) {
    await this.page.evaluate(([n, v]) => window.__kestovaEmit(n, v), [name, values])
  }

  // The number of listeners the page holds for an event.
  listeners(name) {
    return this.page.evaluate((n) => window.__harnessListeners(n), name)
  }

  async shot(name) {
    const file = path.join(this.pages.shots, `${name}.png`)
    await this.page.screenshot({ path: file })
    return file
  }

  async close() {
    await this.context.close()
  }
}

// A fixture file of dir: JSON whose "@name" texts become the Base64 of that
// fixture file.
export function fixture(dir, name) {
  const expand = (v) => {
    if (typeof v === 'string' && v.startsWith('@')) return fs.readFileSync(path.join(dir, v.slice(1))).toString('base64')
    if (Array.isArray(v)) return v.map(expand)
    if (v && typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, expand(x)]))
    return v
  }
  return expand(JSON.parse(fs.readFileSync(path.join(dir, name), 'utf8')))
}
