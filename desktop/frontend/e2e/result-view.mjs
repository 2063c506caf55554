// Page tests of the result view in headless Chromium: bound calls and data
// routes answered from fixtures, Playwright's clock for the approval's time
// limit, screenshots under $KESTOVA_SCREENSHOTS.
//
//   node e2e/result-view.mjs      (from the build copy, after vite build)
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import { fileURLToPath } from 'node:url'
import { defer, fail, fixture, ids, json, launchPages, ok, plain } from './harness.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const fixtures = path.join(here, 'fixtures')
const dist = process.env.KESTOVA_PAGES_DIST ?? path.join(here, '..', 'dist')
const screenshots = process.env.KESTOVA_SCREENSHOTS ?? path.join(here, '..', 'screenshots')
const WAIT = 30000
// Pages of one group run side by side; each has its own browser context.

const TIMEOUT_TEXT = 'Dokončení transakce trvá příliš dlouho. Zkuste to znovu.'

let h
before(async () => {
  h = await launchPages({ dist, shots: screenshots, context: { viewport: { width: 900, height: 640 }, timezoneId: undefined } })
})
after(async () => {
  await h?.close()
})

// The confirmation fixture with changes: patch(data) edits the record.
function confirm(patch = () => {}) {
  const reply = fixture(fixtures, 'result-confirm.json')
  patch(reply.data, reply)
  return json(reply)
}

// Options: locale, reply (of the confirmation route), calls, routes,
// timezoneId, clock (Playwright's, paused one second after it starts).
function open(options = {}) {
  const { locale = 'cs-CZ', reply = confirm(), calls = {}, routes = {}, clock = false, timezoneId } = options
  return h.open('/result', {
    calls: {
      [ids.GetConfig]: ok({ serverUrl: 'https://server.test:8443', validateCert: true }),
      [ids.GetSystemLocale]: ok(locale),
      [ids.CompleteTransaction]: ok(null),
      [ids.CloseWindowTransaction]: ok(null),
      ...calls,
    },
    routes: { '/whttp/transaction-confirm': reply, ...routes },
    timezoneId,
    ...(clock ? { clock: { time: new Date('2026-12-17T10:00:00Z') }, pauseAt: new Date('2026-12-17T10:00:01Z') } : {}),
  })
}

// The argument lists of a bound method's calls, once every call the page
// made before has been recorded.
async function callsOf(v, id) {
  await v.barrier()
  return v.callsOf(id).map((c) => c.args)
}

// Waits until fn() is true, checking the page again every 50 ms.
async function until(what, fn, timeout = WAIT) {
  const end = Date.now() + timeout
  let last
  for (;;) {
    try {
      if (await fn()) return
    } catch (e) {
      last = e
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`)
    await new Promise((r) => setTimeout(r, 50))
  }
}

async function textOf(locator) {
  await locator.first().waitFor({ timeout: WAIT })
  return (await locator.first().innerText()).trim()
}

async function waitText(locator, want) {
  await until(`"${want}"`, async () => (await locator.first().innerText()).trim() === want)
}

const value = (page, table, key) => page.locator(`[data-test=${table}] tr[data-key="${key}"] [data-test=value]`)

async function withView(options, fn) {
  const v = await open(options)
  try {
    await fn(v, v.page)
  } catch (e) {
    await v.shot(`failed-${Date.now()}`).catch(() => {})
    const lines = [...v.console, ...v.pageErrors.map((e) => `pageerror: ${e}`)]
    if (lines.length) console.error(lines.join('\n'))
    throw e
  } finally {
    await v.close()
  }
}

describe('texts in the locale', { concurrency: 3 }, () => {
  const cases = [
    { name: 'cs-CZ', locale: 'cs-CZ', nationality: 'CZE → Česko', sex: 'M → Muž', birth: '1985-03-07 → 7. března 1985' },
    { name: 'cs-CZ in New York', locale: 'cs-CZ', timezoneId: 'America/New_York', nationality: 'CZE → Česko', sex: 'M → Muž', birth: '1985-03-07 → 7. března 1985' },
    { name: 'de-AT', locale: 'de-AT', nationality: 'CZE → Tschechien', sex: 'M → Mann', birth: '1985-03-07 → 7. März 1985' },
    { name: 'hu-HU', locale: 'hu-HU', nationality: 'CZE → Czechia', sex: 'M → Male', birth: '1985-03-07 → 1985. március 7.' },
    { name: 'en-US', locale: 'en-US', nationality: 'CZE → Czechia', sex: 'M → Male', birth: '1985-03-07 → March 7, 1985' },
    { name: 'a failing GetSystemLocale', calls: { [ids.GetSystemLocale]: fail('no locale') }, nationality: 'CZE → Česko', sex: 'M → Muž', birth: '1985-03-07 → 7. března 1985' },
  ]
  for (const c of cases) {
    it(c.name, () =>
      withView(c, async (v, page) => {
        assert.equal(await textOf(value(page, 'personal', 'nationality')), c.nationality)
        assert.equal(await textOf(value(page, 'personal', 'sex')), c.sex)
        assert.equal(await textOf(value(page, 'personal', 'dateOfBirth')), c.birth)
        if (c.name === 'cs-CZ') await v.shot('result-cs-CZ')
        if (c.name === 'en-US') await v.shot('result-en-US')
      }),
    )
  }

  it('lays out the record: labels, address lines, age, trust score and document', () =>
    withView({}, async (v, page) => {
      assert.equal(await textOf(page.locator('[data-test=description]')), 'Zkontrolujte přijatá data a potvrďte nebo zamítněte transakci')
      assert.equal(await textOf(value(page, 'personal', 'address')), 'Ulice: Dlouhá 12\nMěsto: Brno')
      assert.equal(await textOf(page.locator('[data-test=personal] tr[data-key=address] th')), 'Trvalý pobyt')
      assert.equal(await textOf(value(page, 'document', 'issuingCountry')), 'CZE → Česko')
      assert.equal(await textOf(value(page, 'document', 'documentType')), 'ID')
      assert.equal(await textOf(page.locator('[data-test=age]')), '40')
      assert.equal(await textOf(page.locator('[data-test=trust-label]')), '(Vysoká důvěryhodnost)')
      assert.equal(await page.locator('[data-test=trust]').getAttribute('data-tone'), 'green')
      assert.equal(await page.locator('[data-test=sanctions-banner]').count(), 0)
      assert.equal(await page.locator('[data-test=checks-summary]').getAttribute('data-tone'), 'green')
      const src = await page.locator('[data-test=portrait]').getAttribute('src')
      assert.ok(src.startsWith('data:image/jpeg;base64,/9j/'), src.slice(0, 40))
    }),
  )

  it('gives nationality D, UNO and an empty one their texts', () =>
    withView(
      { reply: confirm((d) => Object.assign(d.personalData, { nationality: 'D', placeOfBirth: '' })) },
      async (v, page) => {
        assert.equal(await textOf(value(page, 'personal', 'nationality')), 'D → Německo')
        assert.equal(await textOf(value(page, 'personal', 'placeOfBirth')), '-')
      },
    ),
  )
  it('shows UNO alone and "-" for no nationality', () =>
    withView({ reply: confirm((d) => Object.assign(d.personalData, { nationality: 'UNO', sex: '' })) }, async (v, page) => {
      assert.equal(await textOf(value(page, 'personal', 'nationality')), 'UNO')
      assert.equal(await textOf(value(page, 'personal', 'sex')), '-')
    }),
  )
})

describe('checks and trust score', { concurrency: 3 }, () => {
  const sanctions = (status) => (d) => {
    d.validationResults.sanctionsCheck = {
      checkType: 'SANCTIONS', status, message: 'match', serviceName: 'EU_SANCTIONS_OFFLINE',
      checkedAt: '2026-12-17T10:00:00Z', matchFound: true, highestMatchScore: 93,
    }
  }
  const cases = [
    { name: 'a sanctions match', patch: sanctions('FAIL'), verdict: 'NEPLATNÝ', tone: 'red', shot: 'result-sanctions' },
    { name: 'a sanctions match with a warning', patch: sanctions('WARNING'), verdict: 'N/A', tone: 'orange' },
  ]
  for (const c of cases) {
    it(`${c.name} reads ${c.verdict}, turns the summary red and shows the banner`, () =>
      withView({ reply: confirm(c.patch) }, async (v, page) => {
        await page.locator('[data-test=checks-summary]').click()
        const rows = page.locator('[data-test=check-row]')
        await until('three check rows', async () => (await rows.count()) === 3)
        assert.deepEqual(await page.locator('[data-test=check-name]').allInnerTexts(), ['MV ČR', 'Manuální stoplist', 'Sankční seznam EU'])
        assert.deepEqual(await page.locator('[data-test=check-verdict]').allInnerTexts(), ['OK', 'OK', c.verdict])
        assert.equal(await page.locator('[data-test=check-verdict]').nth(2).getAttribute('data-tone'), c.tone)
        assert.equal(await page.locator('[data-test=checks-summary]').getAttribute('data-tone'), 'red')
        assert.equal(await textOf(page.locator('[data-test=sanctions-banner]')), 'EU sankce: shoda 93%')
        if (c.shot) await v.shot(c.shot)
      }),
    )
  }

  const verdictCases = [
    { name: 'a stoplist hit', check: { serviceName: 'MANUAL_STOPLIST', status: 'FAIL', documentFound: true, isValid: false }, verdict: 'STOP', summary: 'red' },
    { name: 'an invalid-documents hit', check: { serviceName: 'MV_CR_NEPLATNE_DOKLADY', status: 'FAIL', documentFound: true, isValid: false }, verdict: 'NEPLATNÝ', summary: 'red' },
    { name: 'a warning', check: { serviceName: 'MINV_SK_STRATENE_DOKLADY', status: 'WARNING', documentFound: false, isValid: true }, verdict: 'N/A', summary: 'orange' },
  ]
  for (const c of verdictCases) {
    it(`${c.name} reads ${c.verdict}`, () =>
      withView({ reply: confirm((d) => (d.validationResults.onlineChecks = [c.check])) }, async (v, page) => {
        await page.locator('[data-test=checks-summary]').click()
        assert.equal(await textOf(page.locator('[data-test=check-verdict]')), c.verdict)
        assert.equal(await page.locator('[data-test=checks-summary]').getAttribute('data-tone'), c.summary)
      }),
    )
  }

  const scoreCases = [
    { score: 59, tone: 'orange', label: '(Nízká důvěryhodnost)', text: '59%' },
    { score: undefined, tone: 'red', label: '(Velmi nízká důvěryhodnost)', text: '0%' },
  ]
  for (const c of scoreCases) {
    it(`a trust score of ${c.score} is ${c.tone}`, () =>
      withView({ reply: confirm((d) => (d.validationResults.trustScore = c.score === undefined ? {} : { score: c.score })) }, async (v, page) => {
        assert.equal(await page.locator('[data-test=trust]').getAttribute('data-tone'), c.tone)
        assert.equal(await textOf(page.locator('[data-test=trust-label]')), c.label)
        assert.ok((await textOf(page.locator('.trust-score'))).startsWith(c.text))
      }),
    )
  }

  it('leaves out the summary without checks and the score without a trust record', () =>
    withView({ reply: confirm((d) => (d.validationResults = undefined)) }, async (v, page) => {
      await page.locator('[data-test=approve]').waitFor()
      assert.equal(await page.locator('[data-test=checks-summary]').count(), 0)
      assert.equal(await page.locator('[data-test=trust]').count(), 0)
    }),
  )
})

describe('age-only layout', { concurrency: 3 }, () => {
  it('shows the age large with the footer buttons when the personal data are empty', () =>
    withView(
      {
        reply: confirm((d) => {
          d.personalData = { address: {} }
          d.postProcessing = { ageOver18: true, ageOver21: true }
        }),
      },
      async (v, page) => {
        assert.equal(await textOf(page.locator('[data-test=age-large]')), '21+')
        assert.equal(await page.locator('[data-test=personal]').count(), 0)
        assert.equal(await page.locator('[data-test=age]').count(), 0)
        assert.equal(await textOf(page.locator('[data-test=reject]')), 'Zamítnout')
        assert.equal(await textOf(page.locator('[data-test=approve]')), 'Schválit')
        await v.shot('result-age-only')
        await page.locator('[data-test=approve]').click()
        await until('the approval', async () => (await callsOf(v, ids.CompleteTransaction)).length === 1)
      },
    ),
  )
  it('shows no age text without a post-processing record', () =>
    withView({ reply: confirm((d) => delete d.postProcessing) }, async (v, page) => {
      await page.locator('[data-test=age]').waitFor({ state: 'attached' })
      assert.equal(await page.locator('[data-test=age]').innerText(), '')
    }),
  )
})

describe('approval and rejection', { concurrency: 3 }, () => {
  it('calls CompleteTransaction once however often "Schválit" is clicked', () =>
    withView({ calls: { [ids.CompleteTransaction]: defer() } }, async (v, page) => {
      const approve = page.locator('[data-test=approve]')
      await approve.click()
      await waitText(approve, 'Odesílám...')
      await approve.dispatchEvent('click')
      await page.evaluate(() => document.querySelector('[data-test=approve]').click())
      assert.equal(await approve.isDisabled(), true)
      assert.equal(await page.locator('[data-test=reject]').isDisabled(), true)
      assert.equal((await callsOf(v, ids.CompleteTransaction)).length, 1)
      await v.shot('result-submitting')
      v.release(ids.CompleteTransaction, ok(null))
    }),
  )

  it('shows the time-out text when no export follows within 15 s', () =>
    withView({ clock: true }, async (v, page) => {
      const approve = page.locator('[data-test=approve]')
      await approve.click()
      await waitText(approve, 'Odesílám...')
      await until('the call', async () => (await callsOf(v, ids.CompleteTransaction)).length === 1)
      await page.clock.runFor(14900)
      assert.equal(await approve.innerText(), 'Odesílám...')
      await page.clock.runFor(200)
      await waitText(page.locator('[data-test=error-text]'), TIMEOUT_TEXT)
      assert.equal(await textOf(page.locator('[data-test=description]')), 'Při načítání dat došlo k chybě')
      await v.shot('result-timeout')
      const close = page.locator('[data-test=close]')
      await close.click()
      await until('the close call', async () => (await callsOf(v, ids.CloseWindowTransaction)).length === 1)
    }),
  )

  it('shows the message of a failing CompleteTransaction, which the timer does not replace', () =>
    withView({ clock: true, calls: { [ids.CompleteTransaction]: fail('server error: transaction not found') } }, async (v, page) => {
      await page.locator('[data-test=approve]').click()
      await waitText(page.locator('[data-test=error-text]'), 'server error: transaction not found')
      await page.clock.runFor(20000)
      assert.equal(await textOf(page.locator('[data-test=error-text]')), 'server error: transaction not found')
    }),
  )

  it('"Zamítnout" closes the window once and shows that it is busy', () =>
    withView({ calls: { [ids.CloseWindowTransaction]: defer() } }, async (v, page) => {
      const reject = page.locator('[data-test=reject]')
      await reject.click()
      await waitText(reject, 'Ruším...')
      await page.evaluate(() => document.querySelector('[data-test=reject]').click())
      assert.equal(await page.locator('[data-test=approve]').isDisabled(), true)
      assert.equal((await callsOf(v, ids.CloseWindowTransaction)).length, 1)
      assert.equal((await callsOf(v, ids.CompleteTransaction)).length, 0)
    }),
  )
})

describe('failures', { concurrency: 3 }, () => {
  const cases = [
    {
      name: 'a failing route shows its body',
      reply: plain('Failed to fetch confirmation data: server error: no transaction\n', 500),
      want: 'Failed to fetch confirmation data: server error: no transaction',
      shot: 'result-route-error',
    },
    { name: 'a failed transaction without a text', reply: confirm((d) => (d.transaction = { status: 'FAILED', error: '' })), want: 'Transakce selhala' },
    {
      name: 'a failed transaction with its text',
      reply: confirm((d) => (d.transaction = { status: 'FAILED', error: 'MRZ_PARSE_ERROR: bad check digit' })),
      want: 'MRZ_PARSE_ERROR: bad check digit',
    },
  ]
  for (const c of cases) {
    it(c.name, () =>
      withView({ reply: c.reply }, async (v, page) => {
        assert.equal(await textOf(page.locator('[data-test=error-text]')), c.want)
        assert.equal(await textOf(page.locator('[data-test=close]')), 'Zavřít')
        assert.equal(await page.locator('[data-test=approve]').count(), 0)
        if (c.shot) await v.shot(c.shot)
      }),
    )
  }

  it('shows the loading state until the record comes', () =>
    withView({ reply: defer() }, async (v, page) => {
      assert.equal(await textOf(page.locator('[data-test=loading]')), 'Načítání dat...')
      await v.releaseRoute('/whttp/transaction-confirm', confirm())
      await page.locator('[data-test=approve]').waitFor()
      assert.equal(await page.locator('[data-test=loading]').count(), 0)
    }),
  )
})

describe('pictures and scans', { concurrency: 3 }, () => {
  it('fades an unavailable scan and fetches an available one', () =>
    withView({ routes: { '/whttp/transaction-scan?side=back': defer() } }, async (v, page) => {
      const front = page.locator('[data-test=scan-front]')
      assert.equal(await front.getAttribute('title'), 'Přední strana není k dispozici')
      assert.equal(await front.getAttribute('data-available'), 'false')
      await front.dispatchEvent('click')
      assert.equal(await page.locator('.p-dialog').count(), 0)
      const back = page.locator('[data-test=scan-back]')
      assert.equal(await back.getAttribute('title'), 'Zadní strana - klikněte pro náhled')
      await back.click()
      assert.equal(await textOf(page.locator('[data-test=dialog-loading]')), 'Načítání náhledu...')
      assert.equal(await textOf(page.locator('.p-dialog-title')), 'Zadní strana dokladu')
      const image = fs.readFileSync(path.join(fixtures, 'result-back.jpg')).toString('base64')
      await v.releaseRoute('/whttp/transaction-scan?side=back', json({ imageData: image }))
      const pic = page.locator('[data-test=dialog-picture]')
      await pic.waitFor()
      assert.equal(await pic.getAttribute('src'), `data:image/jpeg;base64,${image}`)
      await until('the picture drawn', () => pic.evaluate((img) => img.complete && img.naturalWidth === 428))
      await v.shot('result-scan-back')
      assert.deepEqual(
        v.requests.map((r) => r.path).filter((p) => p.startsWith('/whttp/transaction-scan')),
        ['/whttp/transaction-scan?side=back'],
      )
      // A click beside the dialog closes it.
      await page.mouse.click(5, 630)
      await until('the dialog closed', async () => (await page.locator('[data-test=dialog-picture]').count()) === 0)
    }),
  )

  it('shows the body of a failing scan', () =>
    withView(
      {
        reply: confirm((d) => (d.scanFrontAvailable = true)),
        routes: { '/whttp/transaction-scan?side=front': plain('Failed to fetch scan: server error: no scan\n', 500) },
      },
      async (v, page) => {
        assert.equal(await page.locator('[data-test=scan-front]').getAttribute('title'), 'Přední strana - klikněte pro náhled')
        await page.locator('[data-test=scan-front]').click()
        assert.equal(await textOf(page.locator('[data-test=dialog-error]')), 'Failed to fetch scan: server error: no scan')
        assert.equal(await textOf(page.locator('.p-dialog-title')), 'Přední strana dokladu')
      },
    ),
  )

  it('opens the portrait and the signature in the dialog', () =>
    withView({}, async (v, page) => {
      for (const [which, title] of [['portrait', 'Fotografie'], ['signature', 'Podpis']]) {
        const src = await page.locator(`[data-test=${which}]`).getAttribute('src')
        await page.locator(`[data-test=${which}]`).click()
        assert.equal(await textOf(page.locator('.p-dialog-title')), title)
        assert.equal(await page.locator('[data-test=dialog-picture]').getAttribute('src'), src)
        await page.keyboard.press('Escape')
        await until('the dialog closed', async () => (await page.locator('.p-dialog').count()) === 0)
      }
    }),
  )

  it('shows the placeholder without a portrait and no signature heading without one', () =>
    withView({ reply: confirm((d, r) => (r.previewImages = {})) }, async (v, page) => {
      await page.locator('[data-test=portrait-placeholder]').waitFor()
      assert.equal(await page.locator('[data-test=signature]').count(), 0)
      assert.equal(await page.getByText('Podpis', { exact: true }).count(), 0)
    }),
  )
})

describe('copy buttons', { concurrency: 3 }, () => {
  const cases = [
    { key: 'surname', want: 'NOVÁK' },
    { key: 'sex', want: 'M' },
    { key: 'dateOfBirth', want: '1985-03-07' },
    { key: 'address', want: 'Ulice: Dlouhá 12\nMěsto: Brno' },
  ]
  it('copy the value as received, the address text for the address', () =>
    withView({}, async (v, page) => {
      for (const c of cases) {
        await page.locator(`[data-test=personal] tr[data-key="${c.key}"] [data-test=copy]`).click()
        await until(`the clipboard holding ${c.key}`, async () => (await page.evaluate(() => navigator.clipboard.readText())) === c.want)
      }
    }),
  )
  it('offer no copy for an empty value', () =>
    withView({ reply: confirm((d) => (d.personalData.title = '')) }, async (v, page) => {
      await page.locator('[data-test=personal] tr[data-key=title]').waitFor()
      assert.equal(await page.locator('[data-test=personal] tr[data-key=title] [data-test=copy]').count(), 0)
    }),
  )
})
