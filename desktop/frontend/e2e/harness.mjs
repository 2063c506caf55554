// Opens the built pages in headless Chromium with the program played by
// the test: bound calls are answered from the test's table (by method id),
// "/whttp" requests from its routes, and page events are pushed by the
// test or held back until the page calls FrontendReady, as the program
// does. Every bound call is recorded in order.
//
//   const pages = await launchPages({ dist, shots })
//   const s = await pages.open('/datasource', {
//     calls: { [ids.StartOnlineTransaction]: defer() },
//     routes: { '/whttp/datasources': json([...]) },
//     held: [['TRANSACTION-MESSAGE', 'Čekání...']],
//   })
//   await s.waitCall(ids.StartOnlineTransaction)
//   s.release(ids.StartOnlineTransaction, fail('no link'))
//   await s.emit('export', 'DONE')
//   await s.shot('datasource-busy')
//   await s.close(); await pages.close()
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { chromium } from 'playwright-core'

export const origin = 'http://pages.kestova.test'
const WAIT = 30000

// The bound-method ids the pages use (the FNV-1a hash of
// "main.<service>.<method>").
export const ids = {
  GetConfig: 1662067674,
  CloseWindowTransactionOnEsc: 405225106,
  CloseWindowTransaction: 73884528,
  CloseWindowPrintQRCZ: 3389779345,
  GetSystemTheme: 601232530,
  GetSystemColors: 2977732305,
  FrontendReady: 164136659,
  StartOnlineTransaction: 3351141521,
  StartedTransactionInitialInfo: 4225049161,
  CompleteTransaction: 8632881,
  ExportData: 4200284686,
  GetCurrentCzEdokladyQRValidTo: 2351044791,
  RegenerateCzEdokladyQR: 2027264763,
  GetSystemLocale: 1363023375,
}
// The page's ready() call, recorded under this id.
export const READY = -1
// The round trip of barrier(), not recorded.
const BARRIER = -2

// Answers of bound calls.
export const ok = (value) => ({ kind: 'ok', value })
export const fail = (message) => ({ kind: 'fail', message })
// Answered later by Session.release().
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
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.ttf': 'font/ttf',
  '.eot': 'application/vnd.ms-fontobject',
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

export async function launchPages({ dist, shots, executablePath = findChromium() }) {
  if (!executablePath) throw new Error('no chromium on PATH (install the Debian package chromium)')
  if (!fs.existsSync(path.join(dist, 'index.html'))) throw new Error(`no built pages in ${dist}`)
  fs.mkdirSync(shots, { recursive: true })
  const browser = await chromium.launch({ executablePath, args: ['--no-sandbox', '--font-render-hinting=none'] })
  return new Pages(browser, dist, shots)
}

class Pages {
  constructor(browser, dist, shots) {
    this.browser = browser
    this.dist = dist
    this.shots = shots
  }

  // Opens the hash route in a fresh browser context.
  async open(route, { calls = {}, routes = {}, held = [], clock, viewport = { width: 800, height: 600 }, colorScheme = 'light' } = {}) {
    const context = await this.browser.newContext({ viewport, colorScheme, locale: 'cs-CZ', timezoneId: 'Europe/Prague' })
    const s = new Session(this, context, { ...defaults, ...calls }, routes, held)
    await s.start(route, clock)
    return s
  }

  async close() {
    await this.browser.close()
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
  }

  async start(route, clock) {
    const { context } = this
    await context.route(`${origin}/**`, (r) => this.serve(r))
    if (clock) await context.clock.install(clock)
    await context.exposeFunction('__harnessCall', (id, args) => this.answer(id, args))
    await context.addInitScript(runtimeScript)
    this.page = await context.newPage()
    this.page.on('pageerror', (e) => this.pageErrors.push(String(e)))
    this.page.on('console', (m) => this.console.push(`${m.type()}: ${m.text()}`))
    await this.page.goto(`${origin}/index.html#${route}`)
  }

  async serve(r) {
    const url = new URL(r.request().url())
    if (url.pathname.startsWith('/whttp')) {
      const key = url.pathname + url.search
      this.requests.push({ method: r.request().method(), path: key })
      this.notify()
      let a = this.routes[key] ?? this.routes[url.pathname]
      if (typeof a === 'function') a = await a(url)
      a ??= plain('404 page not found\n', 404)
      return r.fulfill({ status: a.status, contentType: a.contentType, headers: a.headers, body: a.body })
    }
    const file = path.join(this.pages.dist, path.normalize(url.pathname))
    if (!file.startsWith(this.pages.dist) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      return r.fulfill({ status: 404, body: 'not found' })
    }
    const type = mime[path.extname(file)] ?? 'application/octet-stream'
    return r.fulfill({ status: 200, contentType: type, body: fs.readFileSync(file) })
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
