// The address databases in Chromium against a real server: the Luxembourg
// source's publisher is a local HTTP server (the installation setting
// "luxembourgHost") serving a small real address file, held half-sent so
// that the download stage shows; then the import with its progress bar,
// the source's figures, the update check, the automatic update, the search
// over the imported addresses, a restart of the server while the page
// follows the stream, and the deletion of the data.
import http from 'node:http'
import { runArea, changeInstallation, shotEverywhere, pageFetch, until, fail, WAIT, CHANGED } from './harness.mjs'

const FILE_PATH = '/resources/adresses-georeferencees-bd-adresses/20251124-073751/addresses.csv'
const STREETS = ['Boulevard Royal', "Rue de l'Alzette", 'Avenue de la Gare', 'Rue du Fossé', 'Grand-Rue']
const TOWNS = [['2449', 'Luxembourg'], ['4001', 'Esch-sur-Alzette'], ['9201', 'Diekirch']]
const rows = []
for (let i = 0; i < 60; i++) {
  const [code, town] = TOWNS[i % TOWNS.length]
  rows.push(`${i + 1};${STREETS[i % STREETS.length]};${(i % 40) + 1};${code};${town};${town}`)
}
const CSV = `id_geoportail;rue;numero;code_postal;localite;commune\n${rows.join('\n')}\n`
const RECORDS = rows.length

// The publisher: HEAD answers the size; GET sends the first half and the
// rest once `release()` is called (a new hold for every GET).
function publisher() {
  let release = () => {}
  let held = null
  const gets = []
  const server = http.createServer((req, res) => {
    if (req.url.split('?')[0] !== FILE_PATH) {
      res.writeHead(404).end()
      return
    }
    const body = Buffer.from(CSV)
    res.writeHead(200, { 'Content-Type': 'text/csv', 'Content-Length': body.length, 'Last-Modified': new Date('2025-11-24T07:37:51Z').toUTCString() })
    if (req.method === 'HEAD') {
      res.end()
      return
    }
    gets.push(Date.now())
    const half = Math.floor(body.length / 2)
    res.write(body.subarray(0, half))
    held = new Promise((r) => (release = r))
    held.then(() => res.end(body.subarray(half)))
  })
  return {
    server,
    gets,
    release: () => release(),
    listen: () => new Promise((r) => server.listen(0, '127.0.0.1', () => r(server.address().port))),
  }
}

async function relogin(page, base) {
  await page.goto(`${base}/`)
  const shell = page.locator('[data-test=logout]')
  const form = page.locator('[data-test=login-submit]')
  await Promise.race([shell.waitFor({ timeout: WAIT }), form.waitFor({ timeout: WAIT })])
  if (await shell.isVisible()) return
  await page.fill('[data-test=login-user]', 'admin')
  await page.fill('[data-test=login-password]', CHANGED)
  await page.click('[data-test=login-submit]')
  await shell.waitFor({ timeout: WAIT })
}

const pub = publisher()
const pubPort = await pub.listen()

await runArea('addresses', async (h) => {
  const { page, server, base } = h
  const row = (id) => page.locator(`tr:has([data-source-row=${id}])`)
  const status = async (id) => (await pageFetch(page, 'GET', `/api/v1/addresses/sources/${id}`)).body.data

  // The publisher's host is an installation setting, read at start.
  await server.stop()
  changeInstallation(server, (s) => (s.luxembourgHost = `http://127.0.0.1:${pubPort}`))
  await server.start()
  await relogin(page, base)

  await h.menu('addresses')
  await row('luxembourg').waitFor({ timeout: WAIT })
  const all = await page.locator('[data-source-row]').count()
  if (all < 2) fail(`the table shows ${all} sources`)
  await h.waitText(`${'tr:has([data-source-row=luxembourg])'} [data-test=source-state]`, 'bez dat')
  await shotEverywhere(h, 'sources', async (lang) => h.waitText('[data-test=sources-table] th', lang === 'cs' ? 'Zdroj' : 'Source'))

  // The table filters by text and sorts by a column.
  await page.fill('[data-test=sources-filter]', 'Lux')
  await until('the filtered table', async () => (await page.locator('[data-source-row]').count()) === 1)
  await page.fill('[data-test=sources-filter]', '')
  await until('the whole table', async () => (await page.locator('[data-source-row]').count()) === all)
  await page.locator('[data-test=sources-table] th', { hasText: 'Země' }).click()
  const countries = await page.locator('[data-test=sources-table] tbody tr td:nth-child(2)').allTextContents()
  if (countries.join() !== [...countries].sort().join()) fail(`not sorted by country: ${countries}`)

  // The update check asks the publisher (a HEAD probe).
  await row('luxembourg').locator('[data-test=source-check]').click()
  await page.locator('[data-test=check-result]').waitFor({ timeout: WAIT })
  await h.shot('check-cs')
  await page.click('[data-test=check-close]')

  // Download and import, followed on the stream: the download stage first
  // (the publisher holds the rest of the file) ...
  await row('luxembourg').locator('[data-test=source-update]').click()
  const bar = page.locator('[data-test=progress][data-source=luxembourg]')
  await until('the download stage', async () => (await bar.getAttribute('data-stage')) === 'download')
  await h.waitText('[data-source=luxembourg] [data-test=progress-stage]', 'Stahování')
  await h.waitText(`tr:has([data-source-row=luxembourg]) [data-test=source-state]`, 'probíhá')
  await h.waitText('[data-source=luxembourg] [data-test=progress-count]', '0 MB')
  if (!(await row('luxembourg').locator('[data-test=source-update]').isDisabled())) fail('a running source can be updated again')
  // ... while it runs, the server refuses a second update and a deletion.
  const again = await pageFetch(page, 'POST', '/api/v1/addresses/sources/luxembourg/update')
  if (again.status !== 400 || again.body.error !== 'operation already in progress') fail(`second update: ${JSON.stringify(again)}`)
  const clearing = await pageFetch(page, 'DELETE', '/api/v1/addresses/sources/luxembourg/data')
  if (clearing.status !== 400) fail(`clear while running: ${JSON.stringify(clearing)}`)
  await shotEverywhere(h, 'progress-download', async (lang) => h.waitText('[data-source=luxembourg] [data-test=progress-stage]', lang === 'cs' ? 'Stahování' : 'Download'))
  pub.release()

  // ... then the import to its end, with the count of addresses.
  await until('the finished update', async () => (await bar.getAttribute('data-stage')) === 'done', 120000)
  if ((await bar.getAttribute('data-percent')) !== '100') fail('a finished update is not at 100 %')
  await h.waitText(`tr:has([data-source-row=luxembourg]) [data-test=record-count]`, String(RECORDS))
  await h.waitText(`tr:has([data-source-row=luxembourg]) [data-test=source-state]`, 'importováno')
  const imported = await status('luxembourg')
  if (imported.recordCount !== RECORDS || imported.lastImportStatus !== 'success' || !(imported.databaseSize > 0)) fail(`the source holds ${JSON.stringify(imported)}`)
  await shotEverywhere(h, 'progress-done', async (lang) => h.waitText('[data-source=luxembourg] [data-test=progress-stage]', lang === 'cs' ? 'Dokončeno' : 'Done'))

  // The automatic update: switched on with an interval of its own.
  await row('luxembourg').locator('[data-test=auto-update]').click()
  await page.locator('[data-test=auto-enabled]').click()
  await page.fill('#auto-interval', '48')
  await page.click('[data-test=auto-save]')
  await h.waitText(`tr:has([data-source-row=luxembourg]) [data-test=auto-update]`, 'každých 48 h')
  const auto = await status('luxembourg')
  if (!auto.autoUpdateEnabled || auto.autoUpdateInterval !== 48) fail(`auto-update: ${JSON.stringify(auto)}`)
  // ... and off again, keeping the interval (else the server's own
  // updater would fetch the file anew after the restart below).
  await row('luxembourg').locator('[data-test=auto-update]').click()
  await page.locator('[data-test=auto-enabled]').click()
  await page.click('[data-test=auto-save]')
  await h.waitText(`tr:has([data-source-row=luxembourg]) [data-test=auto-update]`, 'vypnuta')
  const off = await status('luxembourg')
  if (off.autoUpdateEnabled || off.autoUpdateInterval !== 48) fail(`auto-update off: ${JSON.stringify(off)}`)

  // A restart of the server while the page follows the stream: the page
  // says it reconnects, and goes on once the server is back.
  await server.stop()
  await page.locator('[data-test=stream-down]').waitFor({ timeout: WAIT })
  await server.start()
  await page.locator('[data-test=stream-down]').waitFor({ state: 'detached', timeout: WAIT })

  // The search over the imported addresses, in one source and in all.
  await h.menu('address-search')
  await page.fill('[data-test=address-q]', 'Boulevard Royal')
  await page.click('[data-test=address-search]')
  await page.locator('[data-test=address-hit]').first().waitFor({ timeout: WAIT })
  const hits = await page.locator('[data-test=address-hit]').allTextContents()
  if (!hits.some((x) => x.includes('Boulevard Royal'))) fail(`search hits: ${hits}`)
  await page.fill('[data-test=address-filter]', 'Diekirch')
  await until('the filtered results', async () => {
    const shown = await page.locator('[data-test=address-hit]').allTextContents()
    return shown.length > 0 && shown.every((x) => x.includes('Diekirch'))
  })
  await page.fill('[data-test=address-filter]', '')
  await page.locator('[data-test=address-source]').click()
  await page.locator('.p-select-option', { hasText: 'BD-Adresses' }).click()
  await page.fill('[data-test=address-q]', 'Avenue de la Gare')
  await page.click('[data-test=address-search]')
  await until('the one source\'s hits', async () => {
    const shown = await page.locator('[data-test=address-hit]').allTextContents()
    return shown.length > 0 && shown.every((x) => x.includes('Avenue de la Gare'))
  })
  await shotEverywhere(h, 'search', async (lang) => h.waitText('[data-test=address-results] th', lang === 'cs' ? 'Adresa' : 'Address'))
  const direct = await pageFetch(page, 'GET', '/api/v1/addresses/search?q=Avenue%20de%20la%20Gare&source=luxembourg&limit=5')
  if (direct.status !== 200 || !(direct.body.data.count > 0)) fail(`search route: ${JSON.stringify(direct)}`)

  // An empty text asks nothing: the button stays off.
  await page.fill('[data-test=address-q]', '   ')
  if (!(await page.locator('[data-test=address-search]').isDisabled())) fail('an empty search can be sent')

  // The data deleted, after a question.
  await h.menu('addresses')
  await row('luxembourg').locator('[data-test=source-clear]').click()
  await page.locator('.p-confirmdialog-accept-button').click()
  await h.waitText(`tr:has([data-source-row=luxembourg]) [data-test=record-count]`, '0')
  const cleared = await status('luxembourg')
  if (cleared.recordCount !== 0) fail(`after deletion: ${JSON.stringify(cleared)}`)
  if (pub.gets.length !== 1) fail(`the publisher was asked ${pub.gets.length} times for the file`)
})
