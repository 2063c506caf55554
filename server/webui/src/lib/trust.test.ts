import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { AxiosError, AxiosHeaders, type AxiosAdapter, type InternalAxiosRequestConfig } from 'axios'
import { createClient, errorText, serverErrorText, setClientHooks, waitsForLogin } from '../api/client'
import { i18n, setLanguage } from '../i18n'
import { restoredSession } from '../stores/session'
import { logLevelChoice, settingLabel } from './configForm'
import { createReauth } from './reauth'
import { baseServerTexts, sayServerText, serverTextKey } from './serverTexts'

const table = {
  'invalid credentials': 'k.invalid',
  'Template syntax error: ': 'k.syntax',
  'ACME connection test failed: ': 'k.acme',
  'ACME connection test failed: dial: ': 'k.acmeDial',
  'Template syntax error': 'k.syntax',
}

describe('server texts the pages know', () => {
  it.each([
    ['an exact text', 'invalid credentials', 'k.invalid'],
    ['a text with a detail after a known prefix', 'ACME connection test failed: no such host', 'k.acme'],
    ['the longest prefix wins', 'ACME connection test failed: dial: refused', 'k.acmeDial'],
    ['an exact entry is no prefix', 'invalid credentials: x', null],
    ['the prefix alone without its ": "', 'ACME connection test failed', null],
    ['another case is another text', 'Invalid credentials', null],
    ['an unknown text', 'disk full', null],
  ])('%s', (_what, text, want) => {
    expect(serverTextKey(text, table)).toBe(want)
  })

  const words: Record<string, string> = { 'k.invalid': 'Neplatné údaje', 'k.acme': 'Test ACME selhal', 'k.syntax': 'template syntax error' }
  it.each([
    ['the translation with the server text as detail', 'invalid credentials', 'Neplatné údaje (invalid credentials)'],
    ['a prefix match keeps the whole server text', 'ACME connection test failed: no such host', 'Test ACME selhal (ACME connection test failed: no such host)'],
    ['a translation differing in case alone stands alone', 'Template syntax error', 'template syntax error'],
    ['a translation that is the text up to its detail adds nothing', 'Template syntax error: x', 'Template syntax error: x'],
    ['a missing translation shows the server text', 'ACME connection test failed: dial: x', 'ACME connection test failed: dial: x'],
    ['an unknown text stays as sent', 'Příliš mnoho pokusů', 'Příliš mnoho pokusů'],
  ])('%s', (_what, text, want) => {
    expect(sayServerText(text, table, (k) => words[k] ?? k)).toBe(want)
  })

  it('every known text has its words in both languages', () => {
    for (const key of Object.values(baseServerTexts)) {
      for (const lang of ['cs', 'en'] as const) expect(i18n.global.te(key, lang), `${key} in ${lang}`).toBe(true)
    }
  })
})

function reply(status: number, data: unknown) {
  const headers = new AxiosHeaders()
  return new AxiosError('Request failed', 'ERR_BAD_REQUEST', { headers }, null, { status, statusText: 'Bad', data, headers: {}, config: { headers } })
}

describe('error texts in the page language', () => {
  afterEach(() => setLanguage('cs'))
  it.each([
    ['cs', reply(400, { error: 'password must have at least 8 characters' }), 'Heslo musí mít alespoň 8 znaků (password must have at least 8 characters)'],
    ['en', reply(400, { error: 'password must have at least 8 characters' }), 'The password must have at least 8 characters (password must have at least 8 characters)'],
    ['en', reply(400, { error: 'the new password must differ from the initial password' }), 'The new password must differ from the initial password'],
    ['en', reply(400, { error: 'invalid IP address: 1.2.3' }), 'invalid IP address: 1.2.3'],
    ['cs', reply(400, { error: 'invalid IP address: 1.2.3' }), 'Neplatná IP adresa (invalid IP address: 1.2.3)'],
    ['en', reply(409, { error: 'Certificate is in use', message: 'Cannot delete certificate because it is used in 2 places' }),
      'The certificate is in use (Certificate is in use): Cannot delete certificate because it is used in 2 places'],
    ['en', reply(400, { error: 'something new' }), 'something new'],
  ] as const)('%s: %#', (lang, err, want) => {
    setLanguage(lang)
    expect(errorText(err)).toBe(want)
  })

  it('keeps the server text for telling the field', () => {
    expect(serverErrorText(reply(400, { error: 'invalid IP address: 1.2.3' }))).toBe('invalid IP address: 1.2.3')
  })
})

describe('which 401 waits for a new login', () => {
  it.each([
    ['a page request', { url: '/api/v1/config' }, 401, true],
    ['another status', { url: '/api/v1/config' }, 400, false],
    ['the login itself', { url: '/api/login' }, 401, false],
    ['the logout', { url: '/api/logout' }, 401, false],
    ['a request that asks not to', { url: '/api/v1/badges', reauth: false }, 401, false],
    ['the repetition after a login', { url: '/api/v1/config', repeated: true }, 401, false],
  ])('%s', (_what, cfg, status, want) => {
    expect(waitsForLogin(cfg, status)).toBe(want)
  })
})

// A server behind the client: each path answers the statuses given in turn
// (the last one for ever after), and every request is noted.
function fakeServer(answers: Record<string, number[]>) {
  const seen: { url: string; data: unknown }[] = []
  const adapter: AxiosAdapter = async (config: InternalAxiosRequestConfig) => {
    const url = config.url ?? ''
    seen.push({ url, data: config.data })
    const list = answers[url] ?? [404]
    const status = list.length > 1 ? list.shift()! : list[0]
    const response = { status, statusText: '', data: { url }, headers: {}, config }
    if (status >= 400) throw new AxiosError('failed', 'ERR_BAD_REQUEST', config, null, response)
    return response
  }
  return { adapter, seen }
}

describe('requests that meet an expired session', () => {
  const reauth = createReauth()
  let opened = 0
  let waiting = 0
  let toasts: string[] = []
  beforeEach(() => {
    opened = 0
    waiting = 0
    toasts = []
    reauth.onOpen(() => opened++)
    setClientHooks({
      unauthorized: () => {
        waiting++
        return reauth.wait()
      },
      toast: (text) => toasts.push(text),
    })
  })

  it('wait for one login and are then sent again, bodies and all', async () => {
    const server = fakeServer({ '/api/v1/config': [401, 200], '/api/v1/badges': [401, 200] })
    const c = createClient()
    c.defaults.adapter = server.adapter
    const save = c.put('/api/v1/config', { logLevel: 'debug' })
    const badges = c.get('/api/v1/badges')
    await until(() => waiting === 2)
    expect(opened).toBe(1)
    expect(reauth.pending).toBe(true)
    reauth.done(true)
    const [a, b] = await Promise.all([save, badges])
    expect([a.status, b.status]).toEqual([200, 200])
    expect(server.seen.map((s) => s.url)).toEqual(['/api/v1/config', '/api/v1/badges', '/api/v1/config', '/api/v1/badges'])
    expect(JSON.parse(server.seen[2].data as string)).toEqual({ logLevel: 'debug' })
    expect(reauth.pending).toBe(false)
    expect(toasts).toEqual([])
  })

  it('fail when the user gives up, without a second try', async () => {
    const server = fakeServer({ '/api/v1/config': [401, 200] })
    const c = createClient()
    c.defaults.adapter = server.adapter
    const save = c.put('/api/v1/config', {})
    await until(() => waiting === 1)
    reauth.done(false)
    await expect(save).rejects.toMatchObject({ response: { status: 401 } })
    expect(server.seen).toHaveLength(1)
  })

  it('are sent once more only: a 401 again fails', async () => {
    const server = fakeServer({ '/api/v1/config': [401] })
    const c = createClient()
    c.defaults.adapter = server.adapter
    const save = c.put('/api/v1/config', {})
    await until(() => waiting === 1)
    reauth.done(true)
    await expect(save).rejects.toMatchObject({ response: { status: 401 } })
    expect(server.seen).toHaveLength(2)
    expect(reauth.pending).toBe(false)
  })

  it('do not wait where the 401 is the answer (a wrong login)', async () => {
    const server = fakeServer({ '/api/login': [401] })
    const c = createClient()
    c.defaults.adapter = server.adapter
    await expect(c.post('/api/login', {}, { quiet: true })).rejects.toMatchObject({ response: { status: 401 } })
    expect(opened).toBe(0)
  })
})

async function until(cond: () => boolean) {
  for (let i = 0; i < 1000 && !cond(); i++) await new Promise((r) => setTimeout(r, 0))
  expect(cond()).toBe(true)
}

describe('the session at start-up', () => {
  const known = { user: 'support', mustChangePassword: true }
  it.each([
    ['the cookie holds: what the login left', 200, known, { loggedIn: true, ...known }],
    ['the cookie holds in a tab of another port: no name known', 200, null, { loggedIn: true, user: '', mustChangePassword: false }],
    ['the server ended it', 401, known, { loggedIn: false, user: '', mustChangePassword: false }],
    ['no reply: what the login left', 0, known, { loggedIn: true, ...known }],
    ['no reply and no login', 0, null, { loggedIn: false, user: '', mustChangePassword: false }],
    ['a server fault is no session', 500, known, { loggedIn: false, user: '', mustChangePassword: false }],
  ])('%s', (_what, status, k, want) => {
    expect(restoredSession(status, k)).toEqual(want)
  })
})

describe('configuration choices', () => {
  it.each([
    ['debug', 'debug'],
    ['INFO', 'info'],
    [' Warn ', 'warn'],
    ['warning', 'warn'],
    ['error', 'error'],
    ['', 'info'],
    [undefined, 'info'],
    ['verbose', 'info'],
  ])('log level %j', (stored, want) => {
    expect(logLevelChoice(stored)).toBe(want)
  })

  it('labels every time limit of the server, in both languages', () => {
    const keys = ['httpIdleSeconds', 'sessionCleanupMinutes', 'crashReportDays', 'deviceOnlineMinutes', 'databaseRestoreSeconds', 'transactionMaxAgeHours']
    for (const lang of ['cs', 'en'] as const) {
      const t = (k: string) => i18n.global.t(k, {}, { locale: lang })
      const te = (k: string) => i18n.global.te(k, lang)
      for (const k of keys) expect(settingLabel(k, te, t)).not.toBe(k)
    }
    expect(settingLabel('someNewSetting', (k) => i18n.global.te(k), (k) => i18n.global.t(k))).toBe('someNewSetting')
  })
})
