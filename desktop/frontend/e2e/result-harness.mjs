// A small harness for page tests of the desktop pages in headless Chromium
// (Debian's, driven by playwright-core): the built pages served from a
// loopback HTTP server, the program's runtime (window.kestova) replaced by a
// stand-in that answers bound calls from a table and records them, and the
// "/whttp" data routes answered from fixtures.
//
//   const h = await startHarness({ dist, screenshots })
//   const v = await h.open('/result', { bound: { GetSystemLocale: { value: 'cs-CZ' } }, whttp: { ... } })
//   await v.page.getByText('Schválit').click(); v.calls('CompleteTransaction')
//   await h.close()
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import http from 'node:http'
import path from 'node:path'
import { chromium } from 'playwright-core'

const MAIN_SERVICE = new Set([
  'GetConfig', 'CloseWindowTransactionOnEsc', 'CloseWindowTransaction', 'CloseWindowPrintQRCZ',
  'GetSystemTheme', 'GetSystemColors', 'FrontendReady',
])

// The id of a bound method: FNV-1a (32 bit) of "main.<service>.<method>".
export function bindingId(method) {
  const service = MAIN_SERVICE.has(method) ? 'MainService' : 'API'
  let h = 0x811c9dc5
  for (const b of new TextEncoder().encode(`main.${service}.${method}`)) {
    h ^= b
    h = Math.imul(h, 0x01000193) >>> 0
  }
  return h >>> 0
}

// Chromium from $KESTOVA_CHROMIUM or PATH: the project downloads no browser.
export function findChromium() {
  if (process.env.KESTOVA_CHROMIUM) return process.env.KESTOVA_CHROMIUM
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim()
    } catch {
      /* next */
    }
  }
  throw new Error('no chromium on PATH (install the Debian package chromium)')
}

const types = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml',
  '.woff': 'font/woff', '.woff2': 'font/woff2', '.ttf': 'font/ttf', '.eot': 'application/vnd.ms-fontobject',
  '.png': 'image/png', '.jpg': 'image/jpeg',
}

// Serves the files of dist on 127.0.0.1 (a secure context for the clipboard).
function serve(dist) {
  const root = path.resolve(dist)
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x')
    const file = path.resolve(root, '.' + decodeURIComponent(url.pathname === '/' ? '/index.html' : url.pathname))
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404, { 'Content-Type': 'text/plain' })
      res.end('404 page not found\n')
      return
    }
    res.writeHead(200, { 'Content-Type': types[path.extname(file)] ?? 'application/octet-stream' })
    fs.createReadStream(file).pipe(res)
  })
  return new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(0, '127.0.0.1', () => resolve(server))
  })
}

// The stand-in of the program's runtime, run in the page before its scripts.
function runtimeStandIn(answers) {
  const calls = []
  const held = {}
  window.__kestova = { calls, held, answers }
  window.kestova = {
    call(id, ...args) {
      calls.push({ id, args })
      const a = answers[id]
      if (!a) return Promise.reject(new Error(`no answer for bound method ${id}`))
      if (a.hold) return new Promise((resolve, reject) => (held[id] ??= []).push({ resolve, reject }))
      if ('error' in a) return Promise.reject(new Error(a.error))
      return Promise.resolve(a.value)
    },
    on: () => () => {},
    ready: () => Promise.resolve(),
  }
}

const defaultBound = {
  GetConfig: { value: { serverUrl: 'https://server.test:8443', validateCert: true } },
  GetSystemColors: { value: { theme: 'light', accentColor: '#0078D4', accentLight: '#106EBE', accentDark: '#005A9E' } },
  CloseWindowTransactionOnEsc: { value: null },
}

// A "/whttp" answer: { json }, { status, body } (a plain-text error as the
// program sends it) or { hold: true } (answered later with release()).
function fulfil(route, a) {
  if ('json' in a) return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(a.json) })
  return route.fulfill({
    status: a.status ?? 500,
    contentType: 'text/plain; charset=utf-8',
    headers: { 'X-Content-Type-Options': 'nosniff' },
    body: a.body ?? '',
  })
}

export async function startHarness({ dist, screenshots }) {
  const server = await serve(dist)
  const base = `http://127.0.0.1:${server.address().port}/`
  const browser = await chromium.launch({ executablePath: findChromium(), args: ['--no-sandbox'] })
  fs.mkdirSync(screenshots, { recursive: true })

  // Opens a route of the pages with the bound calls and routes given by
  // name. Options: bound, whttp (path with query → answer), timezoneId,
  // clock (installs Playwright's clock, paused, before the page loads).
  async function open(route, { bound = {}, whttp = {}, timezoneId, clock = false, viewport = { width: 900, height: 640 } } = {}) {
    const context = await browser.newContext({ viewport, timezoneId, locale: 'cs-CZ' })
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base.slice(0, -1) })
    const page = await context.newPage()
    const consoleLines = []
    page.on('console', (m) => consoleLines.push(`${m.type()}: ${m.text()}`))
    page.on('pageerror', (e) => consoleLines.push(`pageerror: ${e.message}`))
    if (clock) {
      await page.clock.install({ time: new Date('2026-12-17T10:00:00Z') })
      await page.clock.pauseAt(new Date('2026-12-17T10:00:01Z'))
    }
    const answers = {}
    for (const [name, a] of Object.entries({ ...defaultBound, ...bound })) answers[bindingId(name)] = a
    await page.addInitScript(runtimeStandIn, answers)

    const requests = []
    const heldRoutes = {}
    await page.route('**/whttp/**', (r) => {
      const u = new URL(r.request().url())
      const key = u.pathname.replace(/^\/whttp/, '') + u.search
      requests.push(key)
      const a = whttp[key]
      if (!a) return fulfil(r, { status: 404, body: '404 page not found\n' })
      if (a.hold) {
        heldRoutes[key] = (answer) => fulfil(r, answer)
        return undefined
      }
      return fulfil(r, a)
    })
    await page.goto(`${base}#${route}`)

    return {
      page,
      context,
      console: consoleLines,
      requests,
      // The recorded calls of a bound method (their argument lists).
      async calls(name) {
        const id = bindingId(name)
        return page.evaluate((i) => window.__kestova.calls.filter((c) => c.id === i).map((c) => c.args), id)
      },
      // Answers the held calls of a bound method.
      async settle(name, answer) {
        await page.evaluate(
          ([i, a]) => {
            for (const h of window.__kestova.held[i] ?? []) 'error' in a ? h.reject(new Error(a.error)) : h.resolve(a.value)
            window.__kestova.held[i] = []
          },
          [bindingId(name), answer],
        )
      },
      // Answers a held data route.
      async release(key, answer) {
        const deadline = Date.now() + 30000
        while (!heldRoutes[key]) {
          if (Date.now() > deadline) throw new Error(`no request for ${key}`)
          await page.waitForRequest((req) => req.url().includes(`/whttp${key}`), { timeout: 1000 }).catch(() => {})
        }
        await heldRoutes[key](answer)
      },
      async shot(name) {
        const file = path.join(screenshots, `${name}.png`)
        await page.screenshot({ path: file })
        return file
      },
      close: () => context.close(),
    }
  }

  return {
    base,
    open,
    async close() {
      await browser.close()
      await new Promise((r) => server.close(r))
    },
  }
}

// A fixture file of fixtures/: JSON whose "@name" texts become the Base64 of
// that fixture file.
export function fixture(dir, name) {
  const expand = (v) => {
    if (typeof v === 'string' && v.startsWith('@')) return fs.readFileSync(path.join(dir, v.slice(1))).toString('base64')
    if (Array.isArray(v)) return v.map(expand)
    if (v && typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, expand(x)]))
    return v
  }
  return expand(JSON.parse(fs.readFileSync(path.join(dir, name), 'utf8')))
}
