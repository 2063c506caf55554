// The data-source, processing, export, print and address views in headless
// Chromium, with the program played by the harness. Screenshots go to
// $KESTOVA_SCREENSHOTS. Exits 77 when there is no Chromium.
import { execFileSync } from 'node:child_process'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { READY, defer, fail, findChromium, html, ids, json, launchPages, ok, plain } from './harness.mjs'

const dist = path.resolve(process.env.KESTOVA_PAGES_DIST ?? 'dist')
const shots = process.env.KESTOVA_SCREENSHOTS ?? path.resolve('screenshots')
if (!findChromium()) {
  console.log('views: no chromium on PATH; skipped')
  process.exit(77)
}

// A 2 × 2 PNG for the source icons and the waiting picture.
const PNG =
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGNgYPj/n4GBgYGB4T8DAwAr9gP9rLdpXAAAAABJRU5ErkJggg=='
const IMAGE = `data:image/png;base64,${PNG}`

const mrz = (datasets) => ({ id: 'MRZ', displayName: 'Čtečka MRZ', displayDescription: 'Strojově čitelná zóna', iconPng: PNG, datasets })
const ds = (uuid, name, extra = {}) => ({ uuid, displayName: name, isVirtualSpecimen: false, isDefault: false, ...extra })

const tests = []
const test = (name, fn) => tests.push({ name, fn })
let pages

// The calls of the view, without those of the shell.
const shell = new Set([ids.GetConfig, ids.GetSystemColors, READY])
const viewCalls = (s) => s.calls.map((c) => c.id).filter((id) => !shell.has(id))

// Stops the page's clock one second ahead; timers then run only on runFor.
// The page's time moves on between the reading and the pause; when a loaded
// machine lets it pass the chosen moment, the pause is set from a new reading.
async function pauseClock(s) {
  for (let attempt = 1; ; attempt++) {
    const at = (await s.page.evaluate(() => Date.now())) + 1000
    try {
      await s.page.clock.pauseAt(at)
      return
    } catch (e) {
      if (attempt === 5 || !/fast-forward to the past/.test(String(e))) throw e
    }
  }
}

// ---- Data source

test('datasource: one source with one dataset starts without a click', async () => {
  const s = await pages.open('/datasource', {
    calls: { [ids.StartOnlineTransaction]: defer() },
    routes: { '/whttp/datasources': json([mrz([ds('u-1', 'Občanský průkaz')])]) },
  })
  const c = await s.waitCall(ids.StartOnlineTransaction)
  assert.deepEqual(c.args, ['u-1'])
  await s.page.locator('[data-test=dataset-busy]').waitFor()
  assert.equal(await s.page.locator('[data-source=MRZ]').isDisabled(), true)
  await s.shot('datasource-started')
  await s.close()
})

test('datasource: two datasets, one default: nothing starts; a double click starts the default; busy ignores clicks', async () => {
  const s = await pages.open('/datasource', {
    calls: { [ids.StartOnlineTransaction]: defer() },
    routes: {
      '/whttp/datasources': json([
        mrz([ds('u-1', 'Cestovní pas'), ds('u-2', 'Občanský průkaz', { isDefault: true, isVirtualSpecimen: true })]),
      ]),
    },
  })
  const p = s.page
  await p.locator('[data-dataset=u-2]').waitFor()
  assert.match(await p.locator('[data-dataset=u-2]').getAttribute('class'), /selected/, 'default preselected')
  await s.barrier()
  assert.equal(s.callsOf(ids.StartOnlineTransaction).length, 0, 'nothing starts by itself')
  await s.shot('datasource-two-datasets')
  await p.locator('[data-source=MRZ]').dblclick()
  const c = await s.waitCall(ids.StartOnlineTransaction)
  assert.deepEqual(c.args, ['u-2'])
  // A second click on any dataset or source while the start runs.
  await p.locator('[data-dataset=u-1]').click({ force: true })
  await p.locator('[data-dataset=u-2]').click({ force: true })
  await p.locator('[data-source=MRZ]').dblclick({ force: true })
  await s.barrier()
  assert.equal(s.callsOf(ids.StartOnlineTransaction).length, 1, 'clicks while busy start nothing')
  await s.close()
})

test('datasource: a source whose only dataset is not the default starts on the dataset button only', async () => {
  const s = await pages.open('/datasource', {
    calls: { [ids.StartOnlineTransaction]: ok(undefined) },
    routes: {
      '/whttp/datasources': json([mrz([ds('u-1', 'Pas')]), { ...mrz([]), id: 'NFC', displayName: 'NFC čip' }]),
    },
  })
  const p = s.page
  await p.locator('[data-source=NFC]').click()
  await p.getByText('Není definována datová sada').waitFor()
  await s.shot('datasource-no-dataset')
  await p.locator('[data-source=MRZ]').click()
  await s.barrier()
  assert.equal(s.callsOf(ids.StartOnlineTransaction).length, 0)
  await p.locator('[data-dataset=u-1]').click()
  assert.deepEqual((await s.waitCall(ids.StartOnlineTransaction)).args, ['u-1'])
  await s.close()
})

for (const c of [
  {
    name: 'no server address',
    route: plain('Server URL is not configured\n', 500),
    details: 'Detaily chyby: Adresa serveru není nastavena. Prosím, nastavte ji v nastavení aplikace.',
  },
  { name: 'server failure', route: plain('Failed to get data sources\n', 500), details: 'Detaily chyby: Request failed with status code 500' },
  {
    name: 'start refused',
    route: json([mrz([ds('u-1', 'Pas')])]),
    start: fail('server error: dataset disabled'),
    details: 'Detaily chyby: server error: dataset disabled',
  },
]) {
  test(`datasource: error panel (${c.name})`, async () => {
    const s = await pages.open('/datasource', {
      calls: { [ids.StartOnlineTransaction]: c.start ?? defer() },
      routes: { '/whttp/datasources': c.route },
    })
    await s.page.getByText('Chyba Aplikace').waitFor()
    const panel = await s.page.locator('[role=alert]').innerText()
    assert.match(panel, /Služba není momentálně dostupná\. Kontaktujte správce systému nebo restartujte aplikaci\./)
    assert.ok(panel.includes(c.details), panel)
    assert.equal(await s.page.locator('[data-source]').count(), 0, 'only the error panel')
    await s.shot(`datasource-error-${c.name.replaceAll(' ', '-')}`)
    await s.close()
  })
}

// ---- Processing

const hour = 3_600_000
const NOW = Date.parse('2026-03-02T10:00:00Z')

test('processing: FrontendReady follows the end of StartedTransactionInitialInfo; held messages then show', async () => {
  const s = await pages.open('/processing', {
    calls: { [ids.StartedTransactionInitialInfo]: defer() },
    held: [['TRANSACTION-MESSAGE', 'Čekání na načtení dokladu...']],
  })
  await s.waitCall(ids.StartedTransactionInitialInfo)
  await s.page.locator('[data-state=waiting]').waitFor()
  await s.barrier()
  assert.equal(s.callsOf(ids.FrontendReady).length, 0, 'FrontendReady waits for the record')
  s.release(ids.StartedTransactionInitialInfo, ok({ status: 'STARTED', image: '', message: 'not shown' }))
  await s.waitCall(ids.FrontendReady)
  await s.page.getByText('Čekání na načtení dokladu...').waitFor()
  assert.equal(await s.page.getByText('not shown').count(), 0)
  await s.emit('TRANSACTION-MESSAGE', '')
  await s.emit('TRANSACTION-MESSAGE', ['Načítání dokladu...'])
  await s.page.getByText('Načítání dokladu...').waitFor()
  await s.shot('processing-waiting')
  // The listener goes with the view.
  assert.equal(await s.listeners('TRANSACTION-MESSAGE'), 1)
  await s.page.evaluate(() => (location.hash = '#/'))
  await s.page.locator('[data-view=Blank]').waitFor()
  assert.equal(await s.listeners('TRANSACTION-MESSAGE'), 0)
  await s.close()
})

for (const c of [
  { hours: 47, colour: 'red', rgb: 'rgb(220, 38, 38)' },
  { hours: -1, colour: 'red', rgb: 'rgb(220, 38, 38)' },
  { hours: 100, colour: 'orange', rgb: 'rgb(234, 88, 12)' },
  { hours: 8 * 24, colour: 'green', rgb: 'rgb(22, 163, 74)' },
]) {
  test(`processing: a QR code valid ${c.hours} h more is ${c.colour}`, async () => {
    const validTo = new Date(NOW + c.hours * hour).toISOString()
    const s = await pages.open('/processing', {
      clock: { time: NOW },
      calls: { [ids.StartedTransactionInitialInfo]: ok({ image: IMAGE, qrCode: 'x', qrCodeValidTo: validTo }) },
      held: [['TRANSACTION-MESSAGE', 'Čekání na načtení dokladu...']],
    })
    const v = s.page.locator('.processing-validity-value')
    await v.waitFor()
    assert.equal(await v.getAttribute('data-colour'), c.colour)
    assert.equal(await v.evaluate((e) => getComputedStyle(e).color), c.rgb)
    assert.equal(await v.evaluate((e) => getComputedStyle(e).fontWeight), '700')
    const want = await s.page.evaluate(
      (t) => `${new Date(t).toLocaleDateString('cs-CZ')} ${new Date(t).toLocaleTimeString('cs-CZ')}`,
      validTo,
    )
    assert.equal(await v.innerText(), want)
    assert.match(await s.page.locator('.processing-validity').innerText(), /^Platnost QR do:/)
    assert.equal(await s.page.locator('img[data-state=image]').getAttribute('src'), IMAGE)
    if (c.hours === 47) await s.shot('processing-qr-red')
    if (c.hours === 192) await s.shot('processing-qr-green')
    await s.close()
  })
}

test('processing: a failed StartedTransactionInitialInfo shows the failure and closes on Zavřít', async () => {
  for (const [err, shown] of [
    ['Desktop client is not initialized', 'Desktop client is not initialized'],
    ['', 'Nepodařilo se získat informace o transakci'],
  ]) {
    const s = await pages.open('/processing', { calls: { [ids.StartedTransactionInitialInfo]: fail(err) } })
    await s.page.locator('[data-state=failed]').waitFor()
    await s.page.getByText(shown, { exact: true }).waitFor()
    await s.page.getByText('Při zpracování došlo k chybě').waitFor()
    await s.waitCall(ids.FrontendReady)
    if (err) await s.shot('processing-failed')
    await s.page.locator('button.p-button', { hasText: 'Zavřít' }).click()
    await s.waitCall(ids.CloseWindowTransaction)
    await s.close()
  }
})

// ---- Export

async function exportView(opts = {}) {
  const s = await pages.open('/export', { calls: { [ids.ExportData]: defer(), ...opts.calls }, clock: opts.clock })
  await s.waitCall(ids.ExportData)
  return s
}
const label = (s) => s.page.locator('[data-test=label]').innerText()
const description = (s) => s.page.locator('[data-test=description]').innerText()

test('export: FrontendReady comes before ExportData; the stages show their label and percentage', async () => {
  const s = await exportView()
  const order = s.calls.map((c) => c.id).filter((id) => id === ids.FrontendReady || id === ids.ExportData)
  assert.deepEqual(order, [ids.FrontendReady, ids.ExportData])
  assert.equal(await label(s), 'Export dat do souboru')
  for (const [stage, l, pct] of [
    ['fileStart', 'Export do souboru', '10'],
    ['fileDone', 'Export do souboru dokončen', '50'],
    ['somethingElse', 'Export do souboru dokončen', '50'],
    ['APIStart', 'Odesílání dat na server', '60'],
  ]) {
    await s.emit('export', stage)
    await s.page.locator('[data-test=percentage]', { hasText: pct }).waitFor()
    assert.equal(await label(s), l, stage)
  }
  await s.shot('export-api-start')
  s.release(ids.ExportData)
  await s.close()
})

test('export: fileStart, fileDone, APIStart, APIError end in the server error with the raw details; no close', async () => {
  const s = await exportView({ clock: { time: NOW } })
  const raw = 'apiClientRequestError: connection refused'
  for (const stage of ['fileStart', 'fileDone', 'APIStart']) await s.emit('export', stage)
  await s.emit('export', 'APIError', raw)
  await s.page.locator('[data-state=error]').waitFor()
  assert.equal(await label(s), 'Chyba odesílání na server')
  assert.equal(await description(s), 'Nepodařilo se připojit k cílovému serveru.')
  await s.page.getByText('Při exportu došlo k chybě').waitFor()
  assert.equal(await s.page.locator('.export-label').evaluate((e) => getComputedStyle(e).color), 'rgb(220, 38, 38)')
  await s.shot('export-api-error')
  await s.page.locator('[data-test=details-link]').click()
  const details = s.page.locator('[data-test=details]')
  await details.waitFor()
  assert.equal(await details.innerText(), raw)
  assert.match(await s.page.locator('.p-dialog-header').innerText(), /Detaily chyby/)
  await s.shot('export-error-details')
  await s.page.locator('[data-test=details-close]').click()
  await details.waitFor({ state: 'detached' })
  // An error never closes the window by itself.
  await pauseClock(s)
  s.release(ids.ExportData, fail(raw))
  await s.page.clock.runFor(60_000)
  await s.barrier()
  assert.equal(s.callsOf(ids.CloseWindowTransaction).length, 0)
  await s.page.locator('[data-test=close]').click()
  await s.waitCall(ids.CloseWindowTransaction)
  await s.close()
})

test('export: DONE closes the window one second later', async () => {
  const s = await exportView({ clock: { time: NOW } })
  await pauseClock(s)
  await s.emit('export', 'fileStart')
  await s.emit('export', 'DONE')
  await s.page.locator('[data-test=percentage]', { hasText: '100' }).waitFor()
  assert.equal(await label(s), 'Dokončeno')
  assert.equal(await description(s), 'Data byla úspěšně odeslána')
  await s.shot('export-done')
  s.release(ids.ExportData)
  await s.page.clock.runFor(999)
  await s.barrier()
  assert.equal(s.callsOf(ids.CloseWindowTransaction).length, 0, 'not before one second')
  await s.page.clock.runFor(1)
  await s.waitCall(ids.CloseWindowTransaction)
  await s.close()
})

for (const c of [
  {
    name: 'a template error from the push',
    events: [['APIError', 'apiClientRequestError: template "x" not found']],
    label: 'Chyba odesílání na server',
    text: 'Šablona pro export nebyla nalezena. Zkontrolujte konfiguraci skupiny na serveru.',
  },
  {
    name: 'a failed ExportData',
    exportData: fail('server error: No completed transaction found for this device'),
    label: 'Chyba exportu',
    text: 'Chyba komunikace se serverem. Zkontrolujte připojení.',
  },
  {
    name: 'a file error without text',
    events: [['fileError']],
    label: 'Chyba exportu do souboru',
    text: 'Při exportu dat do souboru došlo k neznámé chybě.',
    noDetails: true,
  },
]) {
  test(`export: ${c.name}`, async () => {
    const s = await exportView({ calls: c.exportData ? { [ids.ExportData]: c.exportData } : {} })
    for (const [stage, err] of c.events ?? []) await s.emit('export', stage, err)
    await s.page.locator('[data-state=error]').waitFor()
    assert.equal(await label(s), c.label)
    assert.equal(await description(s), c.text)
    assert.equal(await s.page.locator('[data-test=details-link]').count(), c.noDetails ? 0 : 1)
    await s.close()
  })
}

// ---- Print

const REPORT = `<!DOCTYPE html><html><head><meta charset="utf-8"><style>body{font-family:sans-serif;margin:20mm}</style></head>
<body><h1>eDoklady QR kód pracoviště</h1><p>Přepážka 7, Kestova Test</p>
<svg width="200" height="200"><rect x="0" y="0" width="200" height="200" fill="#000"/><rect x="40" y="40" width="120" height="120" fill="#fff"/></svg>
<script>
  try { parent.document.body.setAttribute('data-report-script', 'ran') } catch (e) {}
  try { top.kestova.call(${ids.CloseWindowPrintQRCZ}) } catch (e) {}
  document.documentElement.setAttribute('data-script', 'ran')
</script>
<img src="/missing.png" onerror="try{parent.document.body.setAttribute('data-report-onerror','ran')}catch(e){};try{top.kestova.call(${ids.RegenerateCzEdokladyQR})}catch(e){};document.documentElement.setAttribute('data-onerror','ran')">
</body></html>`
const VALID_TO = '2026-04-15T08:30:00Z'

function printView(calls = {}, colorScheme = 'light') {
  return pages.open('/print', {
    viewport: { width: 930, height: 950 },
    colorScheme,
    calls: { [ids.GetCurrentCzEdokladyQRValidTo]: ok(VALID_TO), [ids.RegenerateCzEdokladyQR]: defer(), ...calls },
    routes: { '/whttp/qr-cz-print-report': html(REPORT) },
  })
}

async function sheetLoaded(s) {
  await s.waitCall(ids.GetCurrentCzEdokladyQRValidTo)
  for (const name of ['sheet', 'print-copy']) {
    const f = s.page.frameLocator(`[data-test=${name}]`)
    await f.getByText('Přepážka 7, Kestova Test').waitFor({ state: 'attached' })
  }
}

function pdf(file) {
  const info = execFileSync('pdfinfo', ['-f', '1', '-l', '99', file], { encoding: 'utf8' })
  const sizes = [...info.matchAll(/Page\s+\d+ size:\s+([\d.]+) x ([\d.]+) pts/g)].map((m) => [Number(m[1]), Number(m[2])])
  const text = execFileSync('pdftotext', ['-layout', file, '-'], { encoding: 'utf8' })
  return { sizes, text }
}

const A4 = [(210 / 25.4) * 72, (297 / 25.4) * 72]

test('print: the report runs neither its script nor its onerror handler', async () => {
  const s = await printView()
  await sheetLoaded(s)
  await s.page.getByText(`Platnost do: ${await s.page.evaluate((t) => new Date(t).toLocaleDateString('cs-CZ'), VALID_TO)}`).waitFor()
  await s.barrier()
  for (const attr of ['data-report-script', 'data-report-onerror']) {
    assert.equal(await s.page.locator('body').getAttribute(attr), null, attr)
  }
  for (const name of ['sheet', 'print-copy']) {
    const root = s.page.frameLocator(`[data-test=${name}]`).locator('html')
    assert.equal(await root.getAttribute('data-script'), null)
    assert.equal(await root.getAttribute('data-onerror'), null)
  }
  assert.deepEqual(viewCalls(s), [ids.GetCurrentCzEdokladyQRValidTo], 'the report made no bound call')
  await s.shot('print-portrait')
  await s.close()
})

test('print: the PDF has A4 pages with the report alone, portrait and landscape', async () => {
  const s = await printView()
  await sheetLoaded(s)
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestova-print-'))
  for (const landscape of [false, true]) {
    if (landscape) {
      await s.page.locator('[data-test=orientation]').click()
      await s.page.getByText('Landscape', { exact: true }).waitFor()
      await s.shot('print-landscape')
    }
    const file = path.join(dir, `${landscape ? 'landscape' : 'portrait'}.pdf`)
    await s.page.pdf({ path: file, preferCSSPageSize: true, printBackground: true })
    fs.copyFileSync(file, path.join(shots, path.basename(file)))
    const { sizes, text } = pdf(file)
    const want = landscape ? [A4[1], A4[0]] : A4
    assert.ok(sizes.length >= 1, 'pages')
    assert.equal(sizes.length, 1, `one page, got ${JSON.stringify(sizes)}`)
    for (const [w, h] of sizes) {
      assert.ok(Math.abs(w - want[0]) < 0.5 && Math.abs(h - want[1]) < 0.5, `page ${w} × ${h}, want ${want}`)
    }
    assert.match(text, /Přepážka 7, Kestova Test/)
    assert.match(text, /eDoklady QR kód pracoviště/)
    assert.doesNotMatch(text, /Vytisknout QR kód/)
    assert.doesNotMatch(text, /Platnost do/)
  }
  fs.rmSync(dir, { recursive: true, force: true })
  await s.close()
})

test('print: the sheet stays white with black text in dark mode', async () => {
  const dark = { theme: 'dark', accentColor: '#4CC2FF', accentLight: '#99EBFF', accentDark: '#0091F8' }
  const s = await printView({ [ids.GetSystemColors]: ok(dark) }, 'dark')
  await sheetLoaded(s)
  assert.equal(await s.page.locator('html').getAttribute('data-theme'), 'dark')
  const sheet = s.page.locator('[data-test=sheet]')
  assert.equal(await sheet.evaluate((e) => getComputedStyle(e).backgroundColor), 'rgb(255, 255, 255)')
  const p = s.page.frameLocator('[data-test=sheet]').getByText('Přepážka 7, Kestova Test')
  assert.equal(await p.evaluate((e) => getComputedStyle(e).color), 'rgb(0, 0, 0)')
  await s.shot('print-dark')
  await s.close()
})

const ruleCount = (s) => s.page.locator('head style[data-print-orientation="landscape"]').count()

test('print: landscape adds the page rule; portrait and leaving the view remove it', async () => {
  const s = await printView()
  await sheetLoaded(s)
  const toggle = s.page.locator('[data-test=orientation]')
  assert.equal(await ruleCount(s), 0)
  await toggle.click()
  await s.page.getByText('Landscape', { exact: true }).waitFor()
  assert.equal(await ruleCount(s), 1)
  assert.equal(
    await s.page.locator('head style[data-print-orientation="landscape"]').textContent(),
    '@page { size: A4 landscape; margin: 0; }',
  )
  const width = await s.page.locator('[data-test=sheet]').evaluate((e) => e.getBoundingClientRect().width)
  assert.ok(Math.abs(width - (297 / 25.4) * 96) < 1, `landscape sheet ${width}px wide`)
  await toggle.click()
  await s.page.getByText('Portrait', { exact: true }).waitFor()
  assert.equal(await ruleCount(s), 0)
  await toggle.click()
  await s.page.getByText('Landscape', { exact: true }).waitFor()
  await s.page.evaluate(() => (location.hash = '#/'))
  await s.page.locator('[data-view=Blank]').waitFor()
  assert.equal(await ruleCount(s), 0, 'destroying the view removes the rule')
  await s.close()
})

test('print: Přegenerovat asks first; Ano regenerates and fetches the report and the date again', async () => {
  const s = await printView()
  await sheetLoaded(s)
  const regenerate = s.page.locator('[data-test=regenerate]')
  await regenerate.click()
  await s.page.getByText('Opravdu chcete přegenerovat QR kód? Stávající QR kód přestane být platný.').waitFor()
  assert.match(await s.page.locator('.p-dialog-header').innerText(), /Přegenerovat QR kód/)
  await s.shot('print-confirm')
  // Escape and a click beside the dialog do not leave it.
  await s.page.keyboard.press('Escape')
  await s.page.mouse.click(5, 900)
  await s.page.locator('[data-test=confirm-no]').click()
  await s.page.locator('.p-dialog').waitFor({ state: 'detached' })
  await s.barrier()
  assert.equal(s.callsOf(ids.RegenerateCzEdokladyQR).length, 0)
  await regenerate.click()
  await s.page.locator('[data-test=confirm-yes]').click()
  await s.waitCall(ids.RegenerateCzEdokladyQR)
  assert.equal(await s.page.locator('.p-dialog').count(), 1, 'open until the call ended')
  s.release(ids.RegenerateCzEdokladyQR)
  await s.waitCall(ids.GetCurrentCzEdokladyQRValidTo, 2)
  await s.page.locator('.p-dialog').waitFor({ state: 'detached' })
  assert.equal(s.requests.filter((r) => r.path === '/whttp/qr-cz-print-report').length, 2)
  await s.close()
})

// ---- Address

test('address: the form calls nothing in the program', async () => {
  const s = await pages.open('/selectAddress')
  await s.page.getByText('Pravděpodobné adresy:').waitFor()
  assert.equal(await s.page.locator('.address-card').count(), 3)
  await s.page.locator('.address-card').first().click()
  await s.page.locator('input[name=street]').fill('Dlouhá 5')
  await s.page.locator('input[name=city]').fill('Praha')
  await s.page.getByRole('button', { name: 'Potvrdit' }).click()
  await s.until('the console line', () => s.console.some((l) => l.includes('address')))
  await s.barrier()
  assert.deepEqual(viewCalls(s), [])
  await s.shot('address')
  await s.close()
})

// ---- Run

pages = await launchPages({ dist, shots, args: ['--font-render-hinting=none'] })
let failed = 0
const only = process.env.KESTOVA_VIEWS_ONLY
for (const t of tests) {
  if (only && !t.name.includes(only)) continue
  try {
    await t.fn()
    console.log(`ok   ${t.name}`)
  } catch (e) {
    failed++
    console.log(`FAIL ${t.name}\n${e?.stack ?? e}`)
  }
}
await pages.close()
console.log(failed ? `${failed} failed` : 'all passed')
process.exit(failed ? 1 : 0)
