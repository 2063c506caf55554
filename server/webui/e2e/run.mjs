// End-to-end run of the administrator pages: a real Kestova-Server with a
// fresh data folder on a free loopback port, driven through headless
// Chromium with playwright-core. Writes a screenshot of each page, in Czech
// and in English, to $KESTOVA_SCREENSHOTS.
import { spawn, execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import {
  CHANGED,
  INITIAL,
  WAIT,
  contextOptions,
  count,
  fail,
  freePort,
  get,
  launchBrowser,
  log,
  post,
  until,
  whileRequestHeld,
} from './harness.mjs'

const serverBinary = process.env.KESTOVA_SERVER_BINARY
const shots = process.env.KESTOVA_SCREENSHOTS ?? path.resolve('screenshots')

if (!serverBinary) throw new Error('KESTOVA_SERVER_BINARY is not set')
fs.mkdirSync(shots, { recursive: true })
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kestova-webui-'))
const data = path.join(work, 'data')
const appLog = path.join(data, 'logs', 'application.log')
const env = { ...process.env, KSSERVICE_DATA_DIR: data, KESTOVA_INITIAL_ADMIN_PASSWORD: INITIAL }

function startServer(outName) {
  const out = fs.openSync(path.join(work, outName), 'w')
  return spawn(serverBinary, [], { env, stdio: ['ignore', out, out] })
}

async function stopServer(p) {
  if (!p || p.exitCode !== null) return
  const done = new Promise((r) => p.once('exit', r))
  p.kill('SIGTERM')
  await done
}

// What one visit of the pages fetched over the network (pages and assets;
// the API's answers left aside), with the bytes each took on the wire.
async function visit(context, url, ready) {
  const p = await context.newPage()
  const cdp = await context.newCDPSession(p)
  await cdp.send('Network.enable')
  const got = new Map()
  cdp.on('Network.responseReceived', (e) => {
    const headers = Object.fromEntries(Object.entries(e.response.headers).map(([k, v]) => [k.toLowerCase(), v]))
    got.set(e.requestId, {
      path: new URL(e.response.url).pathname,
      status: e.response.status,
      cached: e.response.fromDiskCache || e.response.fromServiceWorker,
      encoding: headers['content-encoding'] ?? '',
      bytes: 0,
    })
  })
  cdp.on('Network.loadingFinished', (e) => {
    const r = got.get(e.requestId)
    if (r) r.bytes = e.encodedDataLength
  })
  await p.goto(url)
  await ready(p)
  await p.waitForLoadState('networkidle').catch(() => {})
  await p.close()
  return [...got.values()].filter((r) => !r.cached && !r.path.startsWith('/api') && r.path !== '/ws')
}

let server = null
let browser = null
let page = null
let failed = false

async function shot(name) {
  await page.waitForLoadState('networkidle').catch(() => {})
  await page.evaluate(() => window.scrollTo(0, 0))
  const file = path.join(shots, `${name}.png`)
  await page.screenshot({ path: file })
  log('screenshot', file)
}

async function text(selector) {
  const l = page.locator(selector).first()
  await l.waitFor({ timeout: WAIT })
  return (await l.textContent()).trim()
}

async function waitText(selector, want) {
  await until(`"${want}" in ${selector}`, async () => (await page.locator(selector).first().textContent())?.includes(want))
}

async function setLanguage(lang) {
  await page.locator('[data-test=language]').selectOption(lang)
}

// Goes to a page through the menu. A changed form asks first: `leave`
// answers that it is to be left; unasked, the question fails the run.
async function menu(name, { leave = false } = {}) {
  await page.locator(`[data-menu=${name}]`).click()
  const asked = () => page.locator('.p-confirmdialog').count()
  if (leave) {
    await page.locator('.p-confirmdialog-accept-button').click()
    await until('the closed question', async () => (await asked()) === 0)
  }
  const there = async () => (await page.locator(`[data-menu=${name}].active`).count()) === 1
  await until(`the page ${name}`, async () => (await there()) || (await asked()) > 0)
  if (!(await there())) fail(`leaving for ${name} asks about a changed form`)
  await page.waitForLoadState('networkidle').catch(() => {})
}

// Whether the page is wider than the window, and which element sticks out.
async function overflow() {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth
    if (document.documentElement.scrollWidth <= width) return null
    const wide = [...document.querySelectorAll('body *')].find((e) => e.getBoundingClientRect().right > width + 1 && !e.closest('.p-toast'))
    return `${document.documentElement.scrollWidth} px > ${width} px: ${wide ? `${wide.tagName.toLowerCase()}.${[...wide.classList].join('.')} ${wide.getAttribute('data-test') ?? ''}` : '?'}`
  })
}

// The texts of labels, heads, buttons and menus that look Czech.
async function czechLabels() {
  return page.evaluate(() =>
    [...document.querySelectorAll('th, label, h1, button, nav, .p-tag, .p-dialog-title, .hint, .field-error, option, [placeholder]')]
      .filter((e) => e.getClientRects().length && !e.closest('[data-any-language]'))
      .flatMap((e) => [e.textContent ?? '', e.getAttribute('placeholder') ?? '', e.getAttribute('title') ?? ''])
      .map((s) => s.trim())
      .filter((s) => /[ěščřžůťďňĚŠČŘŽŮŤĎŇ]/.test(s)),
  )
}

try {
  // The first start writes the configuration; it then moves to a free port
  // on loopback.
  server = startServer('first.out')
  await until('the first start', () => count(fs.readFileSync(appLog, 'utf8'), 'All server components started successfully') >= 1)
  await stopServer(server)
  const port = await freePort()
  const configFile = path.join(data, 'config.json')
  const config = JSON.parse(fs.readFileSync(configFile, 'utf8'))
  config.grpcServerPort = port
  config.grpcServerAddress = ['127.0.0.1']
  fs.writeFileSync(configFile, JSON.stringify(config, null, 2))
  server = startServer('server.out')
  await until('the second start', () => count(fs.readFileSync(appLog, 'utf8'), 'All server components started successfully') >= 2)
  await until('the port', async () => (await get(port, '/healthz')).status === 200)
  const base = `https://127.0.0.1:${port}`
  const info = JSON.parse((await get(port, '/api/info')).body)
  log('server', info.service, info.version, 'on', base)

  browser = await launchBrowser(port)

  // The pages' download: the first visit takes the compressed assets, well
  // under 200 KB; a second one asks again for the page alone.
  {
    const fresh = await browser.newContext(contextOptions)
    const loginShown = (p) => p.locator('[data-test=login-submit]').waitFor()
    const first = await visit(fresh, `${base}/`, loginShown)
    const firstBytes = first.reduce((n, r) => n + r.bytes, 0)
    log('first visit:', first.map((r) => `${r.path} ${r.status} ${r.encoding || 'identity'} ${r.bytes} B`).join(', '))
    log(`first visit: ${(firstBytes / 1024).toFixed(1)} KB in ${first.length} responses`)
    // Every script but the tiny ones that compression would not shrink.
    const scripts = first.filter((r) => r.path.endsWith('.js') && r.bytes > 1024)
    if (scripts.length === 0) fail('the first visit loaded no script')
    for (const r of scripts) if (r.encoding !== 'br') fail(`${r.path} came as ${r.encoding || 'identity'}, not br`)
    if (firstBytes >= 200 * 1024) fail(`the first visit took ${firstBytes} bytes`)
    const scriptBytes = first.filter((r) => r.path.endsWith('.js')).reduce((n, r) => n + r.bytes, 0)
    log(`first visit: ${(scriptBytes / 1024).toFixed(1)} KB of compressed script`)
    if (scriptBytes >= 250 * 1024) fail(`the first visit took ${scriptBytes} bytes of script`)
    const icon = await fresh.request.get(`${base}/favicon.ico`)
    if (icon.status() !== 200 || icon.headers()['content-type'] !== 'image/vnd.microsoft.icon') {
      fail(`favicon.ico: ${icon.status()} ${icon.headers()['content-type']}`)
    }
    const second = await visit(fresh, `${base}/`, loginShown)
    const secondBytes = second.reduce((n, r) => n + r.bytes, 0)
    log('second visit:', second.map((r) => `${r.path} ${r.status} ${r.bytes} B`).join(', '))
    if (second.length !== 1 || second[0].path !== '/') fail(`the second visit fetched ${second.map((r) => r.path).join(', ')}`)
    log(`second visit: ${secondBytes} B`)
    await fresh.close()
  }
  const context = await browser.newContext(contextOptions)
  page = await context.newPage()
  page.on('pageerror', (e) => log('page error:', e.message))

  // Login page, both languages; a wrong password shows the server's text.
  await page.goto(`${base}/#/config`)
  await page.locator('[data-test=login-submit]').waitFor()
  if (!page.url().includes('redirect=')) fail(`login page lost the page wanted: ${page.url()}`)
  await shot('login-cs')
  await setLanguage('en')
  await waitText('button[data-test=login-submit]', 'Sign in')
  await shot('login-en')
  await setLanguage('cs')
  await page.fill('[data-test=login-user]', 'admin')
  await page.fill('[data-test=login-password]', 'wrong-password')
  await page.click('[data-test=login-submit]')
  await waitText('[data-test=login-error]', 'Neplatné přihlašovací údaje (invalid credentials)')

  // First login with the initial password: the forced change comes first.
  await page.fill('[data-test=login-password]', INITIAL)
  await page.click('[data-test=login-submit]')
  await page.locator('[data-test=change-submit]').waitFor()
  await shot('change-password-cs')
  await page.fill('[data-test=new-password]', 'short')
  await page.fill('[data-test=new-password-repeat]', 'short')
  await page.click('[data-test=change-submit]')
  await waitText('[data-test=change-error]', 'password must have at least 8 characters')
  // The initial password itself is no change: refused in the page's language.
  await page.fill('[data-test=new-password]', INITIAL)
  await page.fill('[data-test=new-password-repeat]', INITIAL)
  await page.click('[data-test=change-submit]')
  await waitText('[data-test=change-error]', 'Nové heslo se musí lišit od výchozího hesla')
  await shot('change-password-initial-cs')
  // The page has no language choice of its own: the stored choice, reloaded.
  const reloadIn = async (lang) => {
    await page.evaluate((l) => localStorage.setItem('kestova.language', l), lang)
    await page.reload()
    await page.locator('[data-test=change-submit]').waitFor()
  }
  await reloadIn('en')
  await page.fill('[data-test=new-password]', INITIAL)
  await page.fill('[data-test=new-password-repeat]', INITIAL)
  await page.click('[data-test=change-submit]')
  await waitText('[data-test=change-error]', 'The new password must differ from the initial password')
  await shot('change-password-initial-en')
  await reloadIn('cs')
  await page.fill('[data-test=new-password]', CHANGED)
  await page.fill('[data-test=new-password-repeat]', CHANGED)
  await page.click('[data-test=change-submit]')
  // The page wanted before the login: the configuration.
  await page.locator('[data-test=save]').waitFor()
  if (!page.url().endsWith('#/config')) fail(`after the change: ${page.url()}`)

  // The session is the server's cookie: a new tab and a reload keep it,
  // with the user's name, and ask for no login.
  {
    const tab = await context.newPage()
    await tab.goto(`${base}/#/templates`)
    await tab.locator('[data-test=template-list]').waitFor()
    await until('the user in the new tab', async () => (await tab.locator('[data-test=user]').textContent())?.includes('admin'))
    if ((await tab.locator('[data-test=login-submit]').count()) !== 0) fail('the new tab asks for a login')
    await tab.reload()
    await tab.locator('[data-test=template-list]').waitFor()
    if (!tab.url().endsWith('#/templates')) fail(`after the reload: ${tab.url()}`)
    await tab.close()
  }

  // The same change sent with the browser's login cookie from a page of
  // another origin is refused; the pages' own requests above were served.
  const loginCookie = (await context.cookies(base)).find((c) => c.name === 'login')
  if (!loginCookie) fail('no login cookie after the password change')
  const foreign = await post(
    port,
    '/api/v1/setup/change-password',
    { Origin: 'https://evil.example', Cookie: `login=${loginCookie.value}`, 'Content-Type': 'application/json' },
    JSON.stringify({ password: 'Evil-Heslo-2026' }),
  )
  if (foreign.status !== 403 || foreign.body !== '{"error":"cross-origin request refused"}') {
    fail(`cross-origin password change: ${foreign.status} ${foreign.body}`)
  }
  log('cross-origin password change refused:', foreign.status, foreign.body)

  // Dashboard: the server's own data and a support login id.
  await menu('dashboard')
  await waitText('[data-test=info-version]', info.version)
  await waitText('[data-test=version]', info.version)
  await waitText('[data-test=user]', 'admin')
  await page.click('[data-test=support-generate]')
  const supportId = await text('[data-test=support-id]')
  if (!/^\d{3}-\d{3}-\d{3}$/.test(supportId)) fail(`support login id ${supportId}`)
  await shot('dashboard-cs')

  // Logout, and a login with the new password needs no change.
  await page.click('[data-test=logout]')
  await page.fill('[data-test=login-password]', CHANGED)
  await page.click('[data-test=login-submit]')
  await page.locator('[data-test=support-generate]').waitFor()

  // Configuration: port 65536 is refused beside the field; a log level
  // change is accepted.
  await menu('config')
  await page.locator('[data-test=port]').waitFor()
  await shot('config-cs')
  // An outside edit of config.json: the watcher's "config_reloaded" reloads
  // the open form. The server ignores a change that comes within moments of
  // its own last save, so an edit that is not taken up is written again.
  const onDisk = JSON.parse(fs.readFileSync(configFile, 'utf8'))
  onDisk.transactionMaxIdleTime = 33
  const reloaded = async () => (await page.inputValue('#idle')) === '33'
  const editEnd = Date.now() + WAIT
  for (;;) {
    fs.writeFileSync(configFile, JSON.stringify(onDisk, null, 2))
    const pause = Date.now() + 3000
    while (!(await reloaded()) && Date.now() < pause) await new Promise((r) => setTimeout(r, 100))
    if (await reloaded()) break
    if (Date.now() > editEnd) fail('timed out waiting for the reloaded form')
  }
  await page.fill('[data-test=port]', '65536')
  await page.click('[data-test=save]')
  await waitText('[data-test=error-port]', 'Port musí být mezi 1 a 65535 (grpcServerPort must be between 1 and 65535)')
  await shot('config-refused-cs')
  await page.fill('[data-test=port]', String(port))
  await page.locator('[data-test=loglevel]').selectOption('debug')
  // A new log level restarts the server's listener, which ends the
  // connections open at that moment. The page's reload after the save is
  // cut here as the restart may cut it: it is tried again, shows no error,
  // and the saved form is no unsaved change (the logout below asks nothing).
  let reloads = 0
  const cutFirstReload = (route) =>
    route.request().method() === 'GET' && reloads++ === 0 ? route.abort('connectionreset') : route.fallback()
  await page.route('**/api/v1/config', cutFirstReload)
  await page.click('[data-test=save]')
  await until('the stored log level', async () => {
    const r = await page.request.get(`${base}/api/v1/config`)
    return r.ok() && (await r.json()).logLevel === 'debug'
  })
  await until('the reload tried again', async () => reloads >= 2 && !(await page.locator('[data-test=save]').isDisabled()))
  await page.unroute('**/api/v1/config', cutFirstReload)
  if ((await page.locator('[data-test=error-general]').count()) !== 0) {
    fail(`an error after the save: ${await page.locator('[data-test=error-general]').textContent()}`)
  }
  await page.click('[data-test=raw]')
  await waitText('[data-test=raw-text]', '"logLevel": "debug"')
  await page.keyboard.press('Escape')
  // The log level list holds its four labels alone.
  const levels = await page.locator('[data-test=loglevel] option').allTextContents()
  if (levels.length !== 4 || levels.some((l) => l === 'INFO' || l === '—')) fail(`log levels ${JSON.stringify(levels)}`)
  // The time limits show their labels, the key as a title.
  await waitText('[data-setting=httpIdleSeconds]', 'Nečinné spojení HTTP')

  // Two tabs: a logout in one ends the session of both. A save in the other
  // opens the login over the page and, after the login, goes through.
  {
    const other = await context.newPage()
    await other.goto(`${base}/#/config`)
    await other.locator('[data-test=save]').waitFor()
    await other.locator('[data-test=loglevel]').selectOption('warn')
    await page.click('[data-test=logout]')
    await page.locator('[data-test=login-submit]').waitFor()
    await other.click('[data-test=save]')
    await other.locator('[data-test=relogin-password]').waitFor()
    if ((await other.inputValue('[data-test=loglevel]')) !== 'warn') fail('the edit was lost behind the login dialog')
    await other.fill('[data-test=relogin-password]', 'wrong-password')
    await other.click('[data-test=relogin-submit]')
    await until('the refusal in the dialog', async () => (await other.locator('[data-test=relogin-error]').textContent())?.includes('Neplatné přihlašovací údaje (invalid credentials)'))
    await other.screenshot({ path: path.join(shots, 'relogin-cs.png') })
    await other.fill('[data-test=relogin-password]', CHANGED)
    await other.click('[data-test=relogin-submit]')
    await until('the level saved after the login', async () => JSON.parse(fs.readFileSync(configFile, 'utf8')).logLevel === 'warn')
    await other.locator('[data-test=relogin]').waitFor({ state: 'detached' })
    await other.close()
    await page.fill('[data-test=login-password]', CHANGED)
    await page.click('[data-test=login-submit]')
    await page.locator('[data-test=logout]').waitFor()
    await menu('config')
    await page.locator('[data-test=port]').waitFor()
  }

  // Leaving a changed form asks first: "stay" keeps the edit, "leave" goes.
  // The edit is made while a save of the unchanged form is under way: the
  // save's answer and its reload leave it in place, unsaved.
  {
    await whileRequestHeld(page, '**/api/v1/config', 'PUT', () => page.click('[data-test=save]'), () => page.fill('#idle', '44'))
    await page.locator('[data-test=save]:not([disabled])').waitFor({ timeout: WAIT })
    const typed = await page.inputValue('#idle')
    if (typed !== '44') fail(`the answer of a save put "${typed}" over what was typed meanwhile`)
  }
  await page.locator('[data-menu=templates]').click()
  await page.locator('.p-confirmdialog-reject-button').click()
  await until('the closed question', async () => (await page.locator('.p-confirmdialog').count()) === 0)
  if (!page.url().endsWith('#/config') || (await page.inputValue('#idle')) !== '44') fail('"stay" left the changed form')
  await page.locator('[data-menu=templates]').click()
  await page.locator('.p-confirmdialog-accept-button').click()
  await page.locator('[data-test=template-list]').waitFor()
  if (JSON.parse(fs.readFileSync(configFile, 'utf8')).transactionMaxIdleTime === 44) fail('the left form was saved')
  await menu('config')
  await page.locator('[data-test=port]').waitFor()

  // Templates: a syntax error, a render of the sample, save, export, delete
  // and import again.
  await menu('templates')
  await page.fill('[data-test=new-template-name]', 'Faktura')
  await page.click('[data-test=new-template]')
  await page.locator('[data-test=template-content]').waitFor()
  await page.fill('[data-test=template-content]', 'Příjmení: {{.FamilyName')
  await page.click('[data-test=try]')
  await waitText('[data-test=template-error]', 'Template syntax error')
  await waitText('[data-test=template-error]', 'template: test:1:')
  await shot('template-error-cs')
  await page.fill('[data-test=template-content]', '{{.FamilyName}}')
  await page.click('[data-test=try]')
  await waitText('[data-test=template-result]', 'Novak')
  if ((await text('[data-test=template-result]')) !== 'Novak') fail('the render is not "Novak"')
  await page.click('[data-test=save]')
  await until('the saved content', async () => {
    const list = await (await page.request.get(`${base}/api/v1/templates`)).json()
    const t = list.templates.find((x) => x.name === 'Faktura')
    const one = await (await page.request.get(`${base}/api/v1/templates/${t.id}`)).json()
    return one.template.content === '{{.FamilyName}}'
  })
  // The field tree inserts a path at the cursor, and "Zkusit" renders it
  // with the sample person's value, as an export would.
  await page.fill('[data-test=template-content]', 'Příjmení: ')
  await page.locator('[data-test=template-content]').press('End')
  await page.locator('summary', { hasText: 'Osobní údaje' }).click()
  await page.locator('[data-field="Document.PersonalData.Surname"]').click()
  const inserted = 'Příjmení: {{.Document.PersonalData.Surname}}'
  await until('the inserted path', async () => (await page.inputValue('[data-test=template-content]')) === inserted)
  await page.click('[data-test=try]')
  await until('the render of the inserted field', async () => (await text('[data-test=template-result]')) === 'Příjmení: Novak').catch(async (e) => {
    const got = await page.locator('[data-test=template-result], [data-test=template-error]').first().textContent().catch(() => '')
    await shot('template-field-try-failed-cs')
    fail(`${e.message}: the page shows ${JSON.stringify(got)}`)
  })
  await shot('template-field-try-cs')
  await page.fill('[data-test=template-content]', '{{.FamilyName}}')
  await shot('template-editor-cs')
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('[data-test=export]')])
  const exported = path.join(work, download.suggestedFilename())
  await download.saveAs(exported)
  if (!exported.endsWith('Faktura.ksttemplate')) fail(`export file name ${exported}`)
  const file = JSON.parse(fs.readFileSync(exported, 'utf8'))
  if (file.version !== '1.0' || file.content !== '{{.FamilyName}}') fail(`exported ${JSON.stringify(file)}`)
  await page.click('[data-test=delete]')
  await page.locator('.p-confirmdialog-accept-button').click()
  await page.locator('[data-test=template-list]').waitFor()
  await until('the list without the template', async () => (await page.locator('[data-template=Faktura]').count()) === 0)
  await page.setInputFiles('[data-test=import-file]', exported)
  await page.locator('[data-template=Faktura]').waitFor({ timeout: WAIT })
  await shot('templates-cs')

  // A create or an import under a taken name asks first and says what the
  // template would lose; declined, nothing changes.
  const storedTemplate = async (name) => {
    const list = await (await page.request.get(`${base}/api/v1/templates`)).json()
    const found = list.templates.filter((x) => x.name.toLowerCase() === name.toLowerCase())
    if (found.length !== 1) fail(`templates named ${name}: ${JSON.stringify(list.templates)}`)
    return (await (await page.request.get(`${base}/api/v1/templates/${found[0].id}`)).json()).template
  }
  const faktura = await storedTemplate('Faktura')
  const edited = await page.request.put(`${base}/api/v1/templates/${faktura.id}`, {
    data: { name: 'Faktura', format: 'html', description: 'Měsíční faktura', content: '<b>{{.FamilyName}}</b>' },
  })
  if (!edited.ok()) fail(`template edit: ${edited.status()}`)
  const templateBefore = JSON.stringify(await storedTemplate('Faktura'))
  const declineQuestion = async (want, shotName) => {
    await page.locator('.p-confirmdialog').waitFor({ timeout: WAIT })
    for (const w of want) await waitText('.p-confirmdialog', w)
    await shot(shotName)
    await page.locator('.p-confirmdialog-reject-button').click()
    await until('the closed question', async () => (await page.locator('.p-confirmdialog').count()) === 0)
  }
  await page.fill('[data-test=new-template-name]', 'faktura')
  await page.click('[data-test=new-template]')
  await declineQuestion(['Šablona s názvem „Faktura“ už existuje', 'formát (html) se změní na json', 'popis („Měsíční faktura“) se smaže', 'obsah zůstane'],
    'template-create-existing-cs')
  if (!page.url().endsWith('/templates')) fail(`declined create left the list: ${page.url()}`)
  await page.setInputFiles('[data-test=import-file]', exported)
  await declineQuestion(['Soubor nahradí šablonu „Faktura“', 'obsah, formát (html) i popis („Měsíční faktura“) budou ztraceny'],
    'template-import-existing-cs')
  if (JSON.stringify(await storedTemplate('Faktura')) !== templateBefore) fail('a declined question changed the template')
  // Accepted, the import replaces it.
  await page.setInputFiles('[data-test=import-file]', exported)
  await page.locator('.p-confirmdialog-accept-button').click()
  await until('the imported template', async () => (await storedTemplate('Faktura')).format === file.format)

  // A change in a second browser posts "badge_refresh": the first page's
  // list reloads without a click.
  const other = await browser.newContext(contextOptions)
  const login = await other.request.post(`${base}/api/login`, { data: { user: 'admin', password: CHANGED } })
  if (!login.ok()) fail(`second login: ${login.status()}`)
  const created = await other.request.post(`${base}/api/v1/templates`, { data: { name: 'Z druhého okna', content: 'Hello {{.GivenName}}' } })
  if (created.status() !== 201) fail(`second create: ${created.status()}`)
  await page.locator('[data-template="Z druhého okna"]').waitFor({ timeout: WAIT })
  await other.close()

  // Translation tables: a refused entry shown beside it, a save, a CSV
  // export and its import as a new table.
  await menu('translations')
  await page.click('[data-test=new-table]')
  await page.fill('[data-test=table-name]', 'Země')
  await page.fill('[data-test=key-0]', 'cz')
  await page.fill('[data-test=value-0]', 'Česko')
  await page.click('[data-test=add-entry]')
  await page.fill('[data-test=key-1]', 'cz')
  await page.fill('[data-test=value-1]', 'Czechia')
  await page.click('[data-test=table-save]')
  await waitText('[data-test=table-editor]', 'key must be unique')
  await shot('translations-refused-cs')
  await page.fill('[data-test=key-1]', 'sk')
  await page.fill('[data-test=value-1]', 'Slovensko')
  await page.click('[data-test=table-save]')
  await page.locator('[data-table="Země"]').waitFor({ timeout: WAIT })
  const [csv] = await Promise.all([page.waitForEvent('download'), page.locator('[data-table="Země"] [data-test=export-csv]').click()])
  const csvFile = path.join(work, csv.suggestedFilename())
  await csv.saveAs(csvFile)
  const csvText = fs.readFileSync(csvFile, 'utf8')
  if (csvText !== 'Key,Value\ncz,Česko\nsk,Slovensko\n') fail(`exported CSV ${JSON.stringify(csvText)}`)
  await page.setInputFiles('[data-test=import-file]', csvFile)
  await page.locator('[data-table="Imported from CSV (2 entries)"]').waitFor({ timeout: WAIT })
  await shot('translations-cs')

  // A new table under a taken name, or a file of that name, would replace
  // the table's entries: asked first, and declined nothing changes.
  const tables = async () => JSON.stringify((await (await page.request.get(`${base}/api/v1/translations`)).json()).data.tables)
  const tablesBefore = await tables()
  await page.click('[data-test=new-table]')
  await page.fill('[data-test=table-name]', 'země')
  await page.fill('[data-test=key-0]', 'at')
  await page.fill('[data-test=value-0]', 'Rakousko')
  await page.click('[data-test=table-save]')
  await declineQuestion(['Tabulka s názvem „Země“ už existuje', 'její položky (2) a popis nahradí těmito položkami (1)'], 'translation-create-existing-cs')
  await page.setInputFiles('[data-test=import-file]', csvFile)
  await declineQuestion(['Soubor nahradí tabulku „Imported from CSV (2 entries)“', 'její položky (2) a popis budou ztraceny'],
    'translation-import-existing-cs')
  if ((await tables()) !== tablesBefore) fail(`a declined question changed the tables: ${await tables()}`)

  // Specimens: the generator refuses an age of 0, then makes a specimen
  // with a face from the data folder; an edit without a first name is
  // refused; export and import.
  const face = await page.screenshot({ clip: { x: 0, y: 0, width: 120, height: 150 } })
  fs.mkdirSync(path.join(data, 'faces'), { recursive: true })
  for (let n = 1; n <= 5; n++) for (const sex of ['M', 'F']) fs.writeFileSync(path.join(data, 'faces', `specimen-${n}-${sex}.png`), face)
  // The declined questions left the edited table unsaved: leaving asks.
  await menu('specimens', { leave: true })
  await page.fill('[data-test=gen-age]', '0')
  await page.click('[data-test=generate]')
  await waitText('[data-test=gen-error]', 'Invalid age (1-120)')
  await page.fill('[data-test=gen-age]', '42')
  await page.click('[data-test=generate]')
  await page.locator('[data-test=specimen-editor]').waitFor()
  await page.locator('[data-test=picture-portrait]').waitFor()
  const specimenName = await page.inputValue('[data-test=specimen-name]')
  if (!specimenName) fail('the generated specimen has no name')
  await page.fill('[data-test=first-name]', '')
  await page.click('[data-test=specimen-save]')
  await waitText('[data-test=specimen-error]', 'Zadejte jméno a příjmení (First and last name are required)')
  await page.fill('[data-test=first-name]', 'Jan')
  await page.fill('[data-test=specimen-name]', 'Vzor Jan')
  await page.click('[data-test=specimen-save]')
  await page.locator('[data-specimen="Vzor Jan"]').waitFor({ timeout: WAIT })
  await shot('specimens-cs')
  const [kst] = await Promise.all([page.waitForEvent('download'), page.locator('[data-specimen="Vzor Jan"] button').first().click()])
  const kstFile = path.join(work, 'copy.kstspecimen')
  await kst.saveAs(kstFile)
  const spec = JSON.parse(fs.readFileSync(kstFile, 'utf8'))
  if (spec.version !== '1.0' || spec.person.firstName !== 'Jan') fail(`exported specimen ${JSON.stringify(spec).slice(0, 200)}`)
  fs.writeFileSync(kstFile, JSON.stringify({ ...spec, name: 'Vzor kopie' }))
  await page.setInputFiles('[data-test=import-file]', kstFile)
  await page.locator('[data-specimen="Vzor kopie"]').waitFor({ timeout: WAIT })

  // Official lists: the three lists with their figures; a search over all
  // three shows each list's answer (no list has been downloaded here, so
  // each shows the server's refusal).
  await menu('official-lists')
  for (const id of ['eu-sanctions', 'cz-invalid-docs-cz-passport', 'cz-invalid-docs-cz-op']) await page.locator(`[data-list=${id}]`).waitFor()
  const autoBefore = await page.locator('[data-list=eu-sanctions] [data-test=auto-update] input').isChecked()
  await page.locator('[data-list=eu-sanctions] [data-test=auto-update]').click()
  await until('the stored auto-update flag', async () => {
    const r = await (await page.request.get(`${base}/api/v1/blacklists`)).json()
    return r.data[0].autoUpdate === !autoBefore
  })
  await page.fill('[data-test=search-q]', 'AB12')
  await page.click('[data-test=search]')
  for (const id of ['eu-sanctions', 'cz-invalid-docs-cz-passport', 'cz-invalid-docs-cz-op']) await page.locator(`[data-hits=${id}]`).waitFor()
  await shot('official-lists-cs')

  // Manual stoplists: the page's own check of an empty name, a list, a
  // record found in its records; an imported list whose import fails shows
  // the list's import error.
  await menu('stoplists')
  await page.click('[data-test=new-stoplist]')
  await page.click('[data-test=list-save]')
  await waitText('[data-test=list-error]', 'Zadejte název stoplistu')
  await page.fill('[data-test=list-name]', 'Interní seznam')
  await page.click('[data-test=list-save]')
  await page.locator('[data-test=add-record]').waitFor()
  await page.click('[data-test=add-record]')
  await page.fill('[data-test=record-number]', 'XK123456')
  await page.click('[data-test=record-save]')
  await waitText('[data-test=record-error]', 'zemi vydání')
  await page.fill('[data-test=record-country]', 'CZE')
  await page.fill('[data-test=record-last]', 'Dvořák')
  await page.fill('[data-test=record-first]', 'Petr')
  await page.fill('[data-test=record-reason]', 'Odcizený doklad')
  await page.click('[data-test=record-save]')
  await page.locator('[data-record=XK123456]').waitFor({ timeout: WAIT })
  await waitText('[data-stoplist="Interní seznam"] [data-test=count]', '1')
  // Edits open the stored list and record.
  await page.locator('[data-stoplist="Interní seznam"] [data-test=edit-list]').click()
  await page.locator('[data-test=list-name]').waitFor()
  if ((await page.inputValue('[data-test=list-name]')) !== 'Interní seznam') fail('the list edit does not show the stored name')
  await page.keyboard.press('Escape')
  await page.locator('[data-test=list-name]').waitFor({ state: 'detached' })
  await page.locator('[data-record=XK123456] [data-test=edit-record]').click()
  await page.locator('[data-test=record-reason]').waitFor()
  if ((await page.inputValue('[data-test=record-reason]')) !== 'Odcizený doklad') fail('the record edit does not show the stored reason')
  await page.fill('[data-test=record-reason]', 'Ztracený doklad')
  await page.click('[data-test=record-save]')
  await waitText('[data-record=XK123456]', 'Ztracený doklad')
  await page.click('[data-test=new-stoplist]')
  await page.fill('[data-test=list-name]', 'Sdílený seznam')
  await page.locator('[data-test=list-type]').selectOption('manual-imported')
  await page.fill('[data-test=list-url]', `${base}/stoplist.json`)
  await page.click('[data-test=list-save]')
  await page.locator('[data-test=import]').waitFor()
  await page.click('[data-test=import]')
  await waitText('[data-stoplist="Sdílený seznam"] [data-test=import-status]', 'chyba')
  const importError = await text('[data-stoplist="Sdílený seznam"] [data-test=import-error]')
  log('import error shown:', importError)
  await page.locator('[data-stoplist="Interní seznam"] [data-test=open]').click()
  await page.locator('[data-record=XK123456]').waitFor()
  await shot('stoplists-cs')

  // Certificates: a CA, a certificate signed under it, its revocation and
  // the CA's CRL; a download with a key password read back with openssl;
  // the listener's certificate cannot be deleted (its usage shown).
  await menu('certificates')
  await page.locator('[data-cert="Kestova Server"]').waitFor()
  await page.click('[data-test=new-ca]')
  await page.fill('[data-test=f-name]', 'Pobocka CA')
  await page.click('[data-test=f-submit]')
  await page.locator('[data-cert="Pobocka CA"]').waitFor({ timeout: WAIT })
  await page.locator('[data-cert="Pobocka CA"] [data-test=sign-under]').click()
  await page.fill('[data-test=f-name]', 'Pokladna 1')
  await page.fill('[data-test=f-dns]', 'pokladna1.local, localhost')
  await page.click('[data-test=f-submit]')
  await page.locator('[data-cert="Pokladna 1"]').waitFor({ timeout: WAIT })
  await page.locator('[data-test=tree]').click()
  await until('the tree', async () => (await page.locator('[data-cert="Pokladna 1"] td').first().getAttribute('style'))?.includes('2rem'))
  await shot('certificates-tree-cs')
  await page.locator('[data-cert="Pokladna 1"] [data-test=revoke]').click()
  await page.locator('.p-confirmdialog-accept-button').click()
  await page.locator('[data-cert="Pokladna 1"] [data-test=revoked]').waitFor({ timeout: WAIT })
  await page.locator('[data-cert="Pobocka CA"] [data-test=open]').click()
  const crlHref = await page.locator('[data-test=crl-link]').getAttribute('href')
  if (!crlHref.endsWith('/crl/Pobocka_CA.crl')) fail(`CRL link ${crlHref}`)
  await shot('certificate-detail-cs')
  const crl = await page.request.get(crlHref)
  if (!crl.ok() || crl.headers()['content-type'] !== 'application/pkix-crl') fail(`CRL ${crl.status()} ${crl.headers()['content-type']}`)
  const crlFile = path.join(work, 'Pobocka_CA.crl')
  fs.writeFileSync(crlFile, await crl.body())
  const crlText = execFileSync('openssl', ['crl', '-inform', 'DER', '-in', crlFile, '-noout', '-text'], { encoding: 'utf8' })
  if (!crlText.includes('Serial Number')) fail(`the CRL lists no revoked certificate:\n${crlText}`)
  await page.keyboard.press('Escape')

  // The password goes in the request header, never in the address.
  const downloads = []
  page.on('request', (r) => {
    if (r.url().includes('/download')) downloads.push({ url: r.url(), header: r.headers()['x-key-password'] })
  })
  await page.locator('[data-cert="Pobocka CA"] [data-test=download]').click()
  await page.locator('[data-test=f-content]').selectOption('cert-key')
  await page.locator('[data-test=f-dl-format]').selectOption('pkcs12')
  await page.click('[data-test=f-submit]')
  await waitText('[data-test=form-error]', 'password is required for PKCS12 format')
  await page.locator('[data-test=f-key-password] input').fill('Klic-Heslo-7')
  const [p12] = await Promise.all([page.waitForEvent('download'), page.click('[data-test=f-submit]')])
  const p12File = path.join(work, p12.suggestedFilename())
  await p12.saveAs(p12File)
  if (!p12File.endsWith('Pobocka CA.p12')) fail(`PKCS #12 file name ${p12File}`)
  const last = downloads.at(-1)
  if (!last || last.header !== 'Klic-Heslo-7' || last.url.includes('Klic-Heslo-7')) fail(`download request ${JSON.stringify(last)}`)
  const subject = execFileSync('openssl', ['pkcs12', '-in', p12File, '-passin', 'pass:Klic-Heslo-7', '-nokeys', '-clcerts'], { encoding: 'utf8' })
  if (!subject.includes('CN=Pobocka CA CA') && !subject.includes('CN = Pobocka CA CA')) fail(`PKCS #12 content:\n${subject}`)
  let wrongOk = true
  try {
    execFileSync('openssl', ['pkcs12', '-in', p12File, '-passin', 'pass:wrong', '-nokeys'], { stdio: 'pipe' })
  } catch {
    wrongOk = false
  }
  if (wrongOk) fail('the PKCS #12 file opens with a wrong password')
  // A signing request, signed outside with that CA's key, imported back;
  // then renamed.
  await page.click('[data-test=csr]')
  await page.fill('[data-test=f-name]', 'Kiosk')
  await page.fill('[data-test=f-cn]', 'kiosk.local')
  await page.click('[data-test=f-submit]')
  await until('the request text', async () => (await page.inputValue('[data-test=csr-text]')).includes('BEGIN CERTIFICATE REQUEST'))
  const [csrDl] = await Promise.all([page.waitForEvent('download'), page.click('[data-test=csr-download]')])
  const csrFile = path.join(work, 'Kiosk.csr')
  await csrDl.saveAs(csrFile)
  await page.keyboard.press('Escape')
  await waitText('[data-cert=Kiosk]', 'čeká na podpis')
  const caPem = path.join(work, 'ca.pem')
  execFileSync('openssl', ['pkcs12', '-in', p12File, '-passin', 'pass:Klic-Heslo-7', '-nodes', '-out', caPem], { stdio: 'pipe' })
  const kioskCrt = path.join(work, 'kiosk.crt')
  execFileSync('openssl', ['x509', '-req', '-in', csrFile, '-CA', caPem, '-CAkey', caPem, '-set_serial', '4242', '-days', '30', '-out', kioskCrt], { stdio: 'pipe' })
  await page.locator('[data-cert=Kiosk] [data-test=import-signed]').click()
  await page.setInputFiles('[data-test=f-cert-file]', kioskCrt)
  await page.click('[data-test=f-submit]')
  await waitText('[data-cert=Kiosk]', 'certifikát s klíčem')
  await page.locator('[data-cert=Kiosk] [data-test=rename]').click()
  await page.fill('[data-test=f-new-name]', 'Kiosk vstup')
  await page.click('[data-test=f-submit]')
  await page.locator('[data-cert="Kiosk vstup"]').waitFor({ timeout: WAIT })

  await page.locator('[data-cert="Kestova Server"] [data-test=delete]').click()
  await page.locator('.p-confirmdialog-accept-button').click()
  const inUse = page.locator('.p-toast-message', { hasText: 'Certificate is in use' })
  await inUse.waitFor({ timeout: WAIT })
  await until('the settled toast', async () => (await inUse.evaluate((el) => getComputedStyle(el).opacity)) === '1')
  await until('the closed dialog', async () => (await page.locator('.p-confirmdialog').count()) === 0)
  await shot('certificates-cs')
  await page.locator('.p-toast-close-button').first().click().catch(() => {})

  // External CAs: an ACME CA with the RFC 2136 provider's fields from the
  // provider's schema. Its directory is an unused loopback port (no ACME or
  // DNS peer runs), so the connection test fails with the server's text.
  // The secret is masked, sealed on disk and never shown back; an edit that
  // leaves it empty keeps the stored credentials.
  const deadDirectory = `https://127.0.0.1:${await freePort()}/directory`
  const nameserver = `127.0.0.1:${await freePort()}`
  const TSIG = 'S2VzdG92YS10c2lnLWtsaWM='
  const storedCAs = () => JSON.parse(fs.readFileSync(configFile, 'utf8')).externalCAs ?? []
  const providers = (await (await page.request.get(`${base}/api/v1/dns-providers`)).json()).providers
  const rfc2136 = providers.find((p) => p.name === 'RFC2136')
  if (!rfc2136) fail(`no RFC2136 among ${providers.map((p) => p.name)}`)
  const presets = (await (await page.request.get(`${base}/api/v1/acme-servers`)).json()).servers
  const closeToasts = async () => {
    for (const b of await page.locator('.p-toast-close-button').all()) await b.click().catch(() => {})
    await until('no toast', async () => (await page.locator('.p-toast-message').count()) === 0)
  }
  await closeToasts()
  await menu('external-cas')
  await page.locator('[data-test=external-cas]').waitFor()
  await page.click('[data-test=new-extca]')
  await page.fill('[data-test=x-name]', 'Firemní ACME')
  await page.locator('[data-test=x-preset]').selectOption(presets[0].url)
  if ((await page.inputValue('[data-test=x-directory]')) !== presets[0].url) fail('the preset did not fill the directory address')
  await page.fill('[data-test=x-directory]', deadDirectory)
  await page.fill('[data-test=x-email]', 'pki@example.cz')
  await page.locator('[data-test=x-dns-provider]').selectOption('RFC2136')
  for (const key of Object.keys(rfc2136.schema.properties)) await page.locator(`[data-cred=${key}] input`).waitFor()
  if ((await page.getAttribute('[data-cred=tsigKey] input', 'type')) !== 'password') fail('the TSIG key is not masked')
  await page.click('[data-test=x-save]')
  await waitText('[data-test=x-error]', 'Vyplňte povinné přístupové údaje: Nameserver')
  await page.fill('[data-cred=nameserver] input', nameserver)
  await page.fill('[data-cred=tsigKeyName] input', 'kestova-key.')
  await page.fill('[data-cred=tsigKey] input', TSIG)
  await page.fill('[data-cred=tsigAlgorithm] input', 'hmac-sha256')
  await until('the refusal cleared by the input', async () => (await page.locator('[data-test=x-error]').count()) === 0)
  await page.locator('[data-test=credentials]').scrollIntoViewIfNeeded()
  await shot('external-ca-form-cs')
  await page.click('[data-test=x-save]')
  await page.locator('[data-extca="Firemní ACME"]').waitFor({ timeout: WAIT })
  await waitText('[data-extca="Firemní ACME"]', deadDirectory)
  const newCAs = storedCAs()
  if (newCAs.length !== 1 || newCAs[0].acme.dnsProvider !== 'RFC2136' || !newCAs[0].acme.dnsCredentials) fail(`stored ${JSON.stringify(newCAs)}`)
  if (JSON.stringify(newCAs).includes(TSIG) || JSON.stringify(newCAs).includes(nameserver)) fail('the credentials are stored in clear')
  const sealed = newCAs[0].acme.dnsCredentials
  await page.locator('[data-extca="Firemní ACME"] [data-test=test]').click()
  await waitText('[data-extca="Firemní ACME"] [data-test=test-failed]', 'ACME connection test failed: ')
  log('test result shown:', await text('[data-extca="Firemní ACME"] [data-test=test-failed]'))
  await closeToasts()
  await shot('external-cas-cs')
  await page.locator('[data-extca="Firemní ACME"] [data-test=edit]').click()
  await page.locator('[data-test=creds-kept]').waitFor()
  if ((await page.inputValue('[data-test=x-directory]')) !== deadDirectory) fail('the edit form lost the directory')
  if ((await page.inputValue('[data-cred=tsigKey] input')) !== '' || (await page.getAttribute('[data-cred=tsigKey] input', 'type')) !== 'password') fail('the edit form shows the secret')
  if ((await page.content()).includes(TSIG)) fail('the page holds the stored secret')
  await page.fill('[data-test=x-name]', 'Firemní ACME 2')
  await page.click('[data-test=x-save]')
  await page.locator('[data-extca="Firemní ACME 2"]').waitFor({ timeout: WAIT })
  if (storedCAs()[0].acme.dnsCredentials !== sealed) fail('an edit with empty credentials changed the stored ones')
  // A request through it is refused with the server's text.
  await page.locator('[data-extca="Firemní ACME 2"] [data-test=request]').click()
  await page.fill('[data-test=r-domains]', 'kiosk.example.cz')
  await page.click('[data-test=r-submit]')
  await waitText('[data-test=r-error]', 'failed to initialize ACME client: ')
  await page.keyboard.press('Escape')
  // Switched off it refuses requests with the server's text; it can still
  // be tested (below, in English).
  await page.locator('[data-extca="Firemní ACME 2"] [data-test=edit]').click()
  await page.locator('[data-test=creds-kept]').waitFor()
  await page.locator('[data-test=x-enabled]').click()
  await page.click('[data-test=x-save]')
  await page.locator('[data-extca="Firemní ACME 2"] [data-test=disabled]').waitFor({ timeout: WAIT })
  if (storedCAs()[0].enabled !== false || storedCAs()[0].acme.dnsCredentials !== sealed) fail(`after switching off: ${JSON.stringify(storedCAs())}`)
  await page.locator('[data-extca="Firemní ACME 2"] [data-test=request]').click()
  await page.fill('[data-test=r-domains]', 'kiosk.example.cz')
  await page.click('[data-test=r-submit]')
  await waitText('[data-test=r-error]', 'external CA is disabled')
  await page.keyboard.press('Escape')
  // The list of every CA: the store's CA beside the external one.
  await page.locator('[data-test=all-cas]').click()
  await page.locator('[data-ca="Pobocka CA"]').waitFor({ timeout: WAIT })
  await page.locator('[data-ca="Firemní ACME 2"]').waitFor()
  await shot('external-cas-all-cs')

  // Each page in English.
  await setLanguage('en')
  await waitText('[data-test=logout]', 'Log out')
  await menu('templates')
  await page.locator('[data-template=Faktura]').waitFor()
  await shot('templates-en')
  await page.locator('[data-template=Faktura] a').click()
  await page.locator('[data-test=template-content]').waitFor()
  await shot('template-editor-en')
  await menu('translations')
  await page.locator('[data-table="Země"]').waitFor()
  await shot('translations-en')
  await menu('specimens')
  await page.locator('[data-specimen="Vzor Jan"] a').click()
  await page.locator('[data-test=picture-portrait]').waitFor()
  await shot('specimens-en')
  await menu('config')
  await page.locator('[data-test=port]').waitFor()
  await shot('config-en')
  await menu('official-lists')
  await page.locator('[data-list=eu-sanctions]').waitFor()
  await shot('official-lists-en')
  await menu('stoplists')
  await page.locator('[data-stoplist="Interní seznam"] [data-test=open]').click()
  await page.locator('[data-record=XK123456]').waitFor()
  await shot('stoplists-en')
  await menu('certificates')
  await page.locator('[data-cert="Pokladna 1"]').waitFor()
  await shot('certificates-en')
  await page.locator('[data-cert="Pobocka CA"] [data-test=open]').click()
  await page.locator('[data-test=crl-link]').waitFor()
  await shot('certificate-detail-en')
  await page.keyboard.press('Escape')
  await menu('external-cas')
  await page.locator('[data-extca="Firemní ACME 2"] [data-test=test]').click()
  await waitText('[data-extca="Firemní ACME 2"] [data-test=test-failed]', 'ACME connection test failed: ')
  await waitText('[data-test=external-cas]', 'Connection test')
  await closeToasts()
  await shot('external-cas-en')
  await page.locator('[data-extca="Firemní ACME 2"] [data-test=edit]').click()
  await page.locator('[data-test=creds-kept]').waitFor()
  await waitText('[data-test=creds-kept]', 'Stored credentials are not shown')
  await page.locator('[data-cred=tsigKeyName]').scrollIntoViewIfNeeded()
  await closeToasts()
  await shot('external-ca-form-en')
  await page.keyboard.press('Escape')
  await page.locator('[data-extca="Firemní ACME 2"] [data-test=delete]').click()
  await page.locator('.p-confirmdialog-accept-button').click()
  await until('the list without the external CA', async () => (await page.locator('[data-extca="Firemní ACME 2"]').count()) === 0)
  if (storedCAs().length !== 0) fail(`after the delete: ${JSON.stringify(storedCAs())}`)
  await menu('dashboard')
  await waitText('[data-test=info-version]', info.version)
  await shot('dashboard-en')

  // A name of 3,000 characters wraps: no page grows wider than the window
  // and the dialog's buttons stay on screen.
  const longName = `Dlouhy ${'nazev '.repeat(499)}konec`
  const longList = await page.request.post(`${base}/api/v1/manual-stoplists`, { data: { name: longName, type: 'manual-local', recordType: 'mixed', enabled: true } })
  if (!longList.ok()) fail(`the long stoplist: ${longList.status()} ${await longList.text()}`)
  await menu('stoplists')
  await page.locator(`[data-stoplist="${longName}"] [data-test=open]`).click()
  await page.locator('[data-test=records]').waitFor()
  for (const width of [1366, 1024, 768]) {
    await page.setViewportSize({ width, height: 768 })
    const wide = await overflow()
    if (wide) fail(`the long name at ${width} px: ${wide}`)
  }
  await page.setViewportSize({ width: 1024, height: 768 })
  await page.locator(`[data-stoplist="${longName}"] [data-test=edit-list]`).click()
  await page.locator('[data-test=list-form]').waitFor()
  await until('the dialog buttons on screen', async () => {
    const box = await page.locator('[data-test=list-form] button[type=submit]').boundingBox()
    return box && box.x >= 0 && box.y >= 0 && box.x + box.width <= 1024 && box.y + box.height <= 768
  })
  await shot('long-name-en-1024')
  await page.keyboard.press('Escape')
  await page.setViewportSize({ width: 1366, height: 768 })

  // Every page in both languages at 1366×768 and 1024×768: no page wider
  // than the window, and no Czech label in the English pages (the names
  // the run gave its records are Czech, and stay so).
  const pages = [
    ['dashboard', '[data-test=info-version]'],
    ['config', '[data-test=port]'],
    ['templates', '[data-template=Faktura]'],
    ['translations', '[data-table="Země"]'],
    ['specimens', '[data-specimen="Vzor Jan"]'],
    ['official-lists', '[data-list=eu-sanctions]'],
    ['stoplists', '[data-stoplist="Interní seznam"]'],
    ['certificates', '[data-cert="Pokladna 1"]'],
    ['external-cas', '[data-test=external-cas]'],
  ]
  const czechFound = []
  for (const lang of ['en', 'cs']) {
    await setLanguage(lang)
    for (const [name, ready] of pages) {
      await menu(name)
      await page.locator(ready).first().waitFor()
      if (lang === 'en') {
        const czech = await czechLabels()
        if (czech.length) czechFound.push(`${name}: ${JSON.stringify(czech.slice(0, 8))}`)
      }
      for (const width of [1366, 1024]) {
        await page.setViewportSize({ width, height: 768 })
        const wide = await overflow()
        if (wide) fail(`${name} (${lang}) at ${width} px: ${wide}`)
        await shot(`all-${name}-${lang}-${width}`)
      }
      await page.setViewportSize({ width: 768, height: 768 })
      const narrow = await overflow()
      if (narrow) fail(`${name} (${lang}) at 768 px: ${narrow}`)
      if (lang === 'en') await shot(`all-${name}-${lang}-768`)
      await page.setViewportSize({ width: 1366, height: 768 })
    }
  }
  if (czechFound.length) fail(`Czech labels in the English pages:\n${czechFound.join('\n')}`)
  await setLanguage('en')
  // The language is remembered across a reload.
  await page.reload()
  await waitText('[data-test=logout]', 'Log out')
  await setLanguage('cs')
  log('passed')
} catch (e) {
  failed = true
  console.error('e2e: FAILED:', e?.stack ?? e)
  if (page) await page.screenshot({ path: path.join(shots, 'failure.png') }).catch(() => {})
  try {
    console.error(fs.readFileSync(appLog, 'utf8').split('\n').slice(-40).join('\n'))
  } catch {
    /* no log */
  }
} finally {
  await browser?.close().catch(() => {})
  await stopServer(server)
  if (!failed) fs.rmSync(work, { recursive: true, force: true })
  else console.error('e2e: data kept in', work)
}
process.exit(failed ? 1 : 0)
