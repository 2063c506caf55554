// The identity-service pages in Chromium against a real server: the
// connection tests of the four services (the mObywatel broker and the
// MojeID callback relay are local fakes on loopback, the relay named by
// the installation setting "mojeidRelayEndpoint" and used by a group),
// their refusals in both languages, the relay test and registration, the
// question before typed settings are left, and the eDoklady counters of a
// stored client certificate.
import http from 'node:http'
import { runArea, changeInstallation, shotEverywhere, pageFetch, until, fail, WAIT } from './harness.mjs'

function fake(handler) {
  const seen = []
  const server = http.createServer((req, res) => {
    seen.push(req.url)
    const [status, body] = handler(req.url)
    res.writeHead(status, { 'Content-Type': 'application/json' }).end(JSON.stringify(body))
  })
  return { server, seen, listen: () => new Promise((r) => server.listen(0, '127.0.0.1', () => r(server.address().port))) }
}

const relay = fake((url) => {
  if (url === '/health') return [200, { status: 'healthy' }]
  if (url.startsWith('/api/v1/stats/')) return [200, { status: 'success', stats: { callbacks: 2, pending: 0 } }]
  return [404, {}]
})
const broker = fake((url) => (url === '/v1/health' ? [200, { status: 'ok' }] : [404, {}]))
const relayPort = await relay.listen()
const brokerPort = await broker.listen()

const RELAY_GROUP = {
  uuid: '7d3e0c52-1f7a-4c1e-9a5b-0e2d4c6f8a10',
  name: 'Relay',
  serverUrl: 'https://127.0.0.1:51201',
  dataSourceEnabled: ['CZ_MOJEID'],
  datasourceCzMojeId: { useRelayServer: true, clientId: 'relay-client' },
}

await runArea(
  'identity',
  async (h) => {
    const { page } = h
    const panel = (s) => page.locator(`[data-service=${s}]`)
    const result = (s) => panel(s).locator('[data-test=result]')

    // A stored client certificate for the eDoklady test and counters.
    const made = await pageFetch(page, 'POST', '/api/v1/certificate/generate', {
      name: 'eDoklady klient', commonName: 'kestova-e2e', organization: 'Kestova', country: 'CZE', dnsNames: [], ipAddresses: [], validDays: 30,
    })
    if (made.status !== 200) fail(`certificate: ${JSON.stringify(made)}`)

    await h.menu('identity-tests')
    await shotEverywhere(h, 'tests', async (lang) => h.waitText('[data-service=relay] h2', lang === 'cs' ? 'Relay server MojeID' : 'MojeID relay server'))

    // mObywatel against the local broker: a working connection with its time.
    await panel('mobywatelPL').locator('[data-test=f-api-key]').fill('e2e-broker-key-0123456789')
    await panel('mobywatelPL').locator('[data-test=f-server-url]').fill(`http://127.0.0.1:${brokerPort}`)
    await panel('mobywatelPL').locator('[data-test=run-test]').dblclick()
    await result('mobywatelPL').waitFor({ timeout: WAIT })
    if ((await result('mobywatelPL').getAttribute('data-success')) !== 'true') fail(`mObywatel: ${await result('mobywatelPL').textContent()}`)
    if (!broker.seen.includes('/v1/health')) fail(`the broker saw ${broker.seen}`)
    await h.waitText('[data-service=mobywatelPL] [data-test=result]', 'Doba odezvy')

    // Refusals: MojeID and Smart-ID with nothing typed, eDoklady without a
    // certificate; each shown like a failed test, in the page's language.
    for (const s of ['mojeIDCZ', 'smartIDEE', 'eDokladyCZ']) {
      await panel(s).locator('[data-test=run-test]').click()
      await result(s).waitFor({ timeout: WAIT })
      if ((await result(s).getAttribute('data-success')) !== 'false') fail(`${s} with nothing typed succeeded`)
    }
    await h.waitText('[data-service=mojeIDCZ] [data-test=result]', 'Client ID je povinný pro test spojení')
    await h.waitText('[data-service=eDokladyCZ] [data-test=result]', 'Vyberte certifikát')
    await h.setLanguage('en')
    await h.waitText('[data-service=mojeIDCZ] [data-test=message]', 'The Client ID is required for the connection test')
    await h.waitText('[data-service=mojeIDCZ] [data-test=server-original]', 'Client ID je povinný pro test spojení')
    await h.waitText('[data-service=eDokladyCZ] [data-test=message]', 'Choose a certificate')
    await h.setLanguage('cs')

    // The relay: healthy, and this installation registered under its callback URL.
    await page.click('[data-test=relay-test]')
    await page.locator('[data-test=relay-test-result] [data-test=result][data-success=true]').waitFor({ timeout: WAIT })
    await h.waitText('[data-test=relay-test-result]', `http://127.0.0.1:${relayPort}`)
    await page.click('[data-test=relay-register]')
    await page.locator('[data-test=relay-register-result] [data-test=result][data-success=true]').waitFor({ timeout: WAIT })
    const callback = (await h.text('[data-test=callback-url]')).trim()
    const prefix = `http://127.0.0.1:${relayPort}/api/v1/callback/`
    const installation = callback.slice(prefix.length)
    if (!callback.startsWith(prefix) || !installation) fail(`callback URL ${callback}`)
    await h.waitText('[data-test=relay-register-result] [data-test=message]', installation)
    await h.waitText('[data-test=relay-stats]', '"callbacks": 2')
    if (!relay.seen.includes(`/api/v1/stats/${installation}`)) fail(`the relay saw ${relay.seen}`)

    // The eDoklady test with the stored certificate: a report, whatever the
    // (absent) service says.
    await panel('eDokladyCZ').locator('[data-test=f-certificate]').click()
    await page.locator('.p-select-option', { hasText: 'eDoklady klient' }).click()
    await panel('eDokladyCZ').locator('[data-test=run-test]').click()
    await until('the eDoklady report', async () => !(await h.page.locator('[data-service=eDokladyCZ] [data-test=result]').textContent()).includes('Vyberte certifikát'))
    await shotEverywhere(h, 'tests-results', async (lang) => h.waitText('[data-service=relay] [data-test=relay-register-result]', lang === 'cs' ? 'Callback URL' : 'Callback URL'))

    // Typed settings ask before they are left.
    await page.locator('[data-menu=identity-counters]').click()
    await page.locator('.p-confirmdialog').waitFor({ timeout: WAIT })
    await page.locator('.p-confirmdialog-reject-button').click()
    await until('the closed question', async () => (await page.locator('.p-confirmdialog').count()) === 0)
    if (!(await panel('relay').isVisible())) fail('the tests page was left')
    await page.locator('[data-menu=identity-counters]').click()
    await page.locator('.p-confirmdialog-accept-button').click()

    // The counters of the stored certificate: without an eDoklady service
    // the listing fails, and the page says so.
    await page.locator('[data-test=counters-certificate]').waitFor({ timeout: WAIT })
    await shotEverywhere(h, 'counters', async (lang) => h.waitText('h1', lang === 'cs' ? 'Virtuální přepážky eDokladů' : 'eDoklady virtual counters'))
    await page.locator('[data-test=counters-certificate]').click()
    await page.locator('.p-select-option', { hasText: 'eDoklady klient' }).click()
    await page.click('[data-test=counters-list]')
    await page.locator('[data-test=counters-error]').waitFor({ timeout: WAIT })
    await h.waitText('[data-test=counters-error] [data-test=message]', 'Přepážky nelze načíst')
    await h.waitText('[data-test=counters-error] [data-test=server-original]', 'Failed to list virtual services')
    await shotEverywhere(h, 'counters-failed', async () => page.locator('[data-test=counters-error]').waitFor())
    // The deletion route refuses an id that is no UUID before any call.
    const cert = (await pageFetch(page, 'GET', '/api/v1/certificate')).body.certificates.find((c) => c.name === 'eDoklady klient')
    const bad = await pageFetch(page, 'DELETE', `/api/v1/backend/edoklady-cz/virtualservices/${cert.uuid}/not-a-uuid`)
    if (bad.status !== 400) fail(`delete with a bad id: ${JSON.stringify(bad)}`)
  },
  {
    configure: (config, server) => {
      config.groups = [...(config.groups ?? []), RELAY_GROUP]
      changeInstallation(server, (s) => (s.mojeidRelayEndpoint = `http://127.0.0.1:${relayPort}`))
    },
  },
)
