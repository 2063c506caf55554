// The maintenance pages against a real server: crash reports sent through
// the server's own intake, an installer upload and download round trip, the
// log tail following new lines and the metrics charts, with screenshots of
// every page in both languages at 1366×768 and 1024×768.
import crypto from 'node:crypto'
import fs from 'node:fs'
import { WAIT, count, fail, log, post, runArea, until } from './harness.mjs'

const SIZES = [[1366, 768], [1024, 768]]

// One multipart body with the given fields and files.
function multipart(fields, files) {
  const boundary = `----kestova${crypto.randomBytes(8).toString('hex')}`
  const parts = []
  for (const [name, value] of Object.entries(fields)) {
    parts.push(Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="${name}"\r\n\r\n${value}\r\n`))
  }
  for (const { name, filename, bytes } of files) {
    parts.push(Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="${name}"; filename="${filename}"\r\nContent-Type: application/octet-stream\r\n\r\n`))
    parts.push(bytes, Buffer.from('\r\n'))
  }
  parts.push(Buffer.from(`--${boundary}--\r\n`))
  return { body: Buffer.concat(parts), type: `multipart/form-data; boundary=${boundary}` }
}

// A crash report as a workstation program sends it: no session, the device
// id in the query, the archive in the part "report".
async function sendCrashReport(port, deviceId, bytes) {
  const m = multipart({}, [{ name: 'report', filename: 'crash-report.zip', bytes }])
  const r = await post(port, `/api/crash-report?deviceId=${deviceId}`, { 'Content-Type': m.type, 'Content-Length': m.body.length }, m.body)
  if (r.status !== 200) fail(`crash report of ${deviceId}: ${r.status} ${r.body}`)
  return JSON.parse(r.body).filename
}

async function downloadBytes(page, selector) {
  const [d] = await Promise.all([page.waitForEvent('download', { timeout: WAIT }), page.locator(selector).first().click()])
  return { name: d.suggestedFilename(), bytes: fs.readFileSync(await d.path()) }
}

async function choose(page, selector, label) {
  await page.locator(selector).click()
  await page.locator('.p-select-overlay [role=option]', { hasText: label }).first().click()
}

// Screenshots of the page in both languages at both sizes, each checked to
// be no wider than the window; the run goes on in Czech at 1366×768.
// `reachable` names a control that must lie inside the window; `serverText`
// what shows the server's own texts (log lines), left out of the language check.
async function shots(h, name, reachable, serverText) {
  const fits = (sel) =>
    h.page.evaluate((sel) => {
      if (document.documentElement.scrollWidth > window.innerWidth) return false
      const el = sel && document.querySelector(sel)
      return !el || el.getBoundingClientRect().right <= window.innerWidth
    }, sel)
  for (const lang of ['cs', 'en']) {
    await h.setLanguage(lang)
    for (const [width, height] of SIZES) {
      await h.page.setViewportSize({ width, height })
      await until(`${name} no wider than ${width} px`, () => fits(reachable))
      if (lang === 'en') {
        const czech = await h.page.evaluate((skip) => {
          const main = document.querySelector('main').cloneNode(true)
          if (skip) for (const el of main.querySelectorAll(skip)) el.remove()
          const text = main.textContent + '\n' + document.querySelector('nav').innerText
          const m = /[ěščřžůúťďňĚŠČŘŽŮÚŤĎŇ]/.exec(text)
          return m ? text.slice(Math.max(0, m.index - 60), m.index + 60) : ''
        }, serverText)
        if (czech) fail(`Czech text in the English ${name} page: ${czech}`)
      }
      await h.shot(`${name}-${lang}-${width}`)
    }
  }
  await h.page.setViewportSize({ width: 1366, height: 768 })
  await h.setLanguage('cs')
}

async function confirm(page) {
  await page.locator('.p-confirmdialog-accept-button').click()
  await until('the closed question', async () => (await page.locator('.p-confirmdialog').count()) === 0)
}

await runArea('maintenance', async (h) => {
  const { page, port, base } = h
  const json = async (path) => (await page.request.get(`${base}${path}`)).json()

  // Menu: the area's heading and its entries, in both languages.
  for (const [lang, heading] of [['en', 'Maintenance'], ['cs', 'Údržba']]) {
    await h.setLanguage(lang)
    await h.waitText('nav, aside, body', heading)
  }

  // Crash reports: two arrive through the intake, one of a driver and one
  // of a desktop; the page lists them with their program.
  const driverZip = crypto.randomBytes(3000)
  const driverFile = await sendCrashReport(port, 'WS-DRIVER-7', driverZip)
  const desktopFile = await sendCrashReport(port, 'WS-0042', crypto.randomBytes(100))
  await h.menu('crash-reports')
  const driverRow = page.locator('[data-test=crash-list] tr', { has: page.locator(`[data-crash="${driverFile}"]`) })
  await driverRow.waitFor({ timeout: WAIT })
  await h.waitText(`[data-test=crash-list] tr:has([data-crash="${driverFile}"])`, 'Ovladač')
  await h.waitText(`[data-test=crash-list] tr:has([data-crash="${desktopFile}"])`, 'Desktop')
  // The filter keeps only the matching row.
  await page.fill('[data-test=crash-filter]', 'driver')
  await until('one filtered crash report', async () => (await page.locator('[data-crash]').count()) === 1)
  await page.fill('[data-test=crash-filter]', '')
  await until('both crash reports', async () => (await page.locator('[data-crash]').count()) === 2)
  // Download gives the bytes that were sent.
  const got = await downloadBytes(page, `[data-test=crash-list] tr:has([data-crash="${driverFile}"]) [data-test=crash-download]`)
  if (got.name !== driverFile || !got.bytes.equals(driverZip)) fail(`crash report download: ${got.name}, ${got.bytes.length} bytes`)
  await shots(h, 'crash-reports', '[data-test=crash-delete]')
  // Delete one, then all.
  await driverRow.locator('[data-test=crash-delete]').click()
  await confirm(page)
  await until('the deleted report gone', async () => (await page.locator(`[data-crash="${driverFile}"]`).count()) === 0)
  await until('the server without it', async () => (await json('/api/v1/crash-reports')).reports.every((r) => r.filename !== driverFile))
  await sendCrashReport(port, 'Server', crypto.randomBytes(10))
  await page.click('[data-test=crash-refresh]')
  await until('two reports again', async () => (await page.locator('[data-crash]').count()) === 2)
  await page.click('[data-test=crash-delete-all]')
  await confirm(page)
  await until('no report left', async () => (await page.locator('[data-crash]').count()) === 0)
  await until('the server without reports', async () => (await json('/api/v1/crash-reports')).count === 0)
  log('crash reports passed')

  // Installers: an empty form is refused beside its fields; an upload and
  // its download give the same bytes; a second upload of the name replaces
  // the entry; delete removes it.
  await h.menu('installers')
  await page.click('[data-test=installer-upload]')
  await page.click('[data-test=installer-send]')
  await h.waitText('[data-test=installer-error-file]', 'Vyberte soubor')
  await h.waitText('[data-test=installer-error-version]', 'Zadejte verzi')
  await h.waitText('[data-test=installer-error-os]', 'Vyberte operační systém')
  const setup = crypto.randomBytes(200000)
  await page.setInputFiles('[data-test=installer-file]', { name: 'setup.exe', mimeType: 'application/octet-stream', buffer: setup })
  await page.fill('[data-test=installer-version-input]', '1.2.0')
  await choose(page, '[data-test=installer-os]', 'Windows')
  await page.fill('[data-test=installer-arch]', 'x64')
  // Leaving the page with the changed form asks first; staying keeps it.
  await page.evaluate(() => document.querySelector('[data-menu=logs]').click())
  await page.locator('.p-confirmdialog-reject-button').click()
  await until('the kept form', async () => (await page.inputValue('[data-test=installer-version-input]')) === '1.2.0')
  // A double click sends one upload.
  await page.locator('[data-test=installer-send]').dblclick()
  await page.locator('[data-installer="setup.exe"]').waitFor({ timeout: WAIT })
  const uploads = count(fs.readFileSync(h.server.appLog, 'utf8'), 'uploaded new installer: setup.exe (OS: Windows, Version: 1.2.0)')
  if (uploads !== 1) fail(`a double click sent ${uploads} uploads`)
  const stored = (await json('/api/v1/installer')).installers
  if (stored.length !== 1 || stored[0].version !== '1.2.0' || stored[0].os !== 'Windows' || stored[0].arch !== 'x64' || stored[0].status !== 'Release' || stored[0].size !== setup.length) {
    fail(`stored installers: ${JSON.stringify(stored)}`)
  }
  const back = await downloadBytes(page, '[data-test=installer-download]')
  if (back.name !== 'setup.exe' || !back.bytes.equals(setup)) fail(`installer download: ${back.name}, ${back.bytes.length} bytes`)
  await page.click('[data-test=installer-upload]')
  await page.setInputFiles('[data-test=installer-file]', { name: 'setup.exe', mimeType: 'application/octet-stream', buffer: Buffer.from('second') })
  await page.fill('[data-test=installer-version-input]', '1.3.0')
  await choose(page, '[data-test=installer-os]', 'Windows')
  await choose(page, '[data-test=installer-status]', 'Beta')
  // An architecture of 3,000 characters is stored as sent and cut on the page.
  await page.fill('[data-test=installer-arch]', 'a'.repeat(3000))
  await page.click('[data-test=installer-send]')
  await h.waitText('[data-test=installer-version]', '1.3.0')
  await until('one replaced entry', async () => {
    const list = (await json('/api/v1/installer')).installers
    return list.length === 1 && list[0].version === '1.3.0' && list[0].status === 'Beta' && list[0].size === 6 && list[0].arch.length === 3000
  })
  if ((await page.locator('[data-installer]').count()) !== 1) fail('the replaced installer shows twice')
  // A name the server refuses shows its text beside the file.
  await page.click('[data-test=installer-upload]')
  await page.setInputFiles('[data-test=installer-file]', { name: '..', mimeType: 'application/octet-stream', buffer: Buffer.from('x') })
  await page.fill('[data-test=installer-version-input]', '9')
  await choose(page, '[data-test=installer-os]', 'Linux')
  await page.click('[data-test=installer-send]')
  await page.locator('[data-test=installer-error-file]').waitFor({ timeout: WAIT })
  await page.locator('.p-dialog-close-button').click()
  await page.locator('.p-dialog').waitFor({ state: 'detached', timeout: WAIT })
  await shots(h, 'installers', '[data-test=installer-delete]')
  await page.click('[data-test=installer-upload]')
  await until('the opened dialog', async () => page.evaluate(() => getComputedStyle(document.querySelector('.p-dialog')).opacity === '1'))
  await h.shot('installers-upload-cs')
  await page.keyboard.press('Escape')
  await page.locator('.p-dialog').waitFor({ state: 'detached', timeout: WAIT })
  await page.click('[data-test=installer-delete]')
  await confirm(page)
  await until('no installer', async () => (await page.locator('[data-installer]').count()) === 0)
  await until('the server without installers', async () => (await json('/api/v1/installer')).installers.length === 0)
  log('installers passed')

  // Logs: following the application log shows a line written after the
  // switch was turned on. The server searches the message after the source
  // before its first colon, so the search is for the file name.
  await h.menu('logs')
  await page.locator('[data-test=log-message]').first().waitFor({ timeout: WAIT })
  const marker = `follow-${crypto.randomBytes(4).toString('hex')}.msi`
  await page.fill('[data-test=logs-search]', 'follow-')
  // No line holds the text yet: the search has been read once it shows none.
  await until('the searched log', async () => /(^|\D)0(\D|$)/.test(await page.locator('[data-test=logs-count]').textContent()))
  await page.locator('[data-test=logs-follow]').click()
  await page.locator('[data-test=logs-follow] input:checked').waitFor({ timeout: WAIT })
  const m = multipart({ version: '1', os: 'Linux' }, [{ name: 'file', filename: marker, bytes: Buffer.from('installer') }])
  const up = await page.request.post(`${base}/api/v1/installer`, { headers: { 'Content-Type': m.type }, data: m.body })
  if (up.status() !== 201) fail(`installer for the follow: ${up.status()}`)
  await h.waitText('[data-test=logs-list]', marker)
  await page.locator('[data-test=logs-fresh]').waitFor({ timeout: WAIT })
  await page.locator('[data-test=logs-follow]').click()
  await page.fill('[data-test=logs-search]', '')
  const logFile = await downloadBytes(page, '[data-test=logs-download]')
  if (!logFile.bytes.toString('utf8').includes(marker)) fail('the downloaded log lacks the new line')
  await shots(h, 'logs', '[data-test=logs-follow]', '[data-test=logs-list] tbody')
  log('logs passed')

  // Updates: without a channel the check says so in the page's language.
  await h.menu('updates')
  await h.setLanguage('en')
  await h.waitText('[data-test=update-message]', 'Automatic updates are disabled')
  await h.setLanguage('cs')
  await h.waitText('[data-test=update-message]', 'Automatické aktualizace jsou vypnuté')
  await shots(h, 'updates')

  // Metrics: both charts are drawn from the collector's samples.
  await h.menu('metrics')
  await until('two drawn charts', async () => (await page.locator('[data-test=chart][data-drawn=yes] canvas').count()) === 2)
  await until('a sample', async () => !/\b0\b/.test(await page.locator('[data-test=metrics-points]').textContent()))
  await shots(h, 'metrics')
  log('metrics passed')
})
