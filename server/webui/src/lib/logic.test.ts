import { describe, expect, it } from 'vitest'
import { AxiosError, AxiosHeaders } from 'axios'
import { attachmentName, errorText } from '../api/client'
import { reconnectDelay, whileUnanswered } from './backoff'
import { configErrorField } from './configErrors'
import { templateErrorLine } from './templateErrors'
import { validationErrors } from './validationErrors'

function reply(status: number, data: unknown) {
  const headers = new AxiosHeaders()
  return new AxiosError('Request failed', 'ERR_BAD_REQUEST', { headers }, null, {
    status,
    statusText: 'Bad',
    data,
    headers: {},
    config: { headers },
  })
}

describe('error text of a reply', () => {
  it.each([
    [reply(400, { error: 'grpcServerPort must be between 1 and 65535' }), 'Port musí být mezi 1 a 65535 (grpcServerPort must be between 1 and 65535)'],
    [reply(400, { message: 'invalid credentials' }), 'Neplatné přihlašovací údaje (invalid credentials)'],
    [reply(409, { error: 'Template is in use', message: 'Cannot delete template because it is used in 2 configuration groups' }),
      'Template is in use: Cannot delete template because it is used in 2 configuration groups'],
    [reply(429, { error: 'Příliš mnoho pokusů o přihlášení. Zkuste to prosím znovu za 14 minut a 3 sekund.', retryAfter: 843 }),
      'Příliš mnoho pokusů o přihlášení. Zkuste to prosím znovu za 14 minut a 3 sekund.'],
    [reply(502, '<html>bad gateway</html>'), 'HTTP 502 Bad'],
    [new Error('boom'), 'boom'],
  ])('%#', (err, want) => {
    expect(errorText(err)).toBe(want)
  })
})

describe('configuration refusals by field', () => {
  it.each([
    ['grpcServerAddress is required', 'grpcServerAddress'],
    ['invalid IP address: 1.2.3', 'grpcServerAddress'],
    ["cannot combine 'all IPv4 interfaces' (0.0.0.0) with specific IPv4 addresses", 'grpcServerAddress'],
    ['grpcServerPort must be between 1 and 65535', 'grpcServerPort'],
    ['at least one TLS certificate must be selected', 'grpcServerCerts'],
    ["certificate 'abc' not found", 'grpcServerCerts'],
    ['at least one TLS version must be selected', 'grpcServerTlsVersions'],
    ["invalid TLS version, allowed values are '1.2' and/or '1.3'", 'grpcServerTlsVersions'],
    ['invalid log level, allowed values are: debug, info, warn, error', 'logLevel'],
    ["username 'support' is reserved and cannot be used", 'user'],
    ['password must have at least 8 characters', 'password'],
    ['failed to save configuration', ''],
  ])('%s', (text, field) => {
    expect(configErrorField(text)).toBe(field)
  })
})

describe('template error line', () => {
  it.each([
    ['template: test:3: unexpected "}" in operand', 3],
    ['template: test:12:8: executing "test" at <.X>: nil pointer', 12],
    ['function "nope" not defined', null],
  ])('%s', (text, line) => {
    expect(templateErrorLine(text)).toBe(line)
  })
})

describe('reconnect delay', () => {
  it('doubles from one second and stops at thirty', () => {
    const none = () => 0
    expect([0, 1, 2, 3, 4, 5, 6, 10].map((a) => reconnectDelay(a, none))).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000])
    expect(reconnectDelay(0, () => 1)).toBe(1200)
  })
})

describe('a request tried again while unanswered', () => {
  const unanswered = () => new AxiosError('Network Error', 'ERR_NETWORK')
  it.each([
    { name: 'answered at the third try', fails: [unanswered(), unanswered()], calls: 3, result: 'ok', waits: 2 },
    { name: 'an answer that is an error', fails: [reply(500, { error: 'x' })], calls: 1, result: 'Request failed', waits: 0 },
    { name: 'never answered', fails: Array.from({ length: 9 }, unanswered), calls: 4, result: 'Network Error', waits: 3 },
    { name: 'not a request at all', fails: [new Error('bug')], calls: 1, result: 'bug', waits: 0 },
  ])('$name', async ({ fails, calls, result, waits }) => {
    let n = 0
    const waited: number[] = []
    const fn = async () => {
      const e = fails[n++]
      if (e) throw e
      return 'ok'
    }
    const got = await whileUnanswered(fn, 4, async (ms) => {
      waited.push(ms)
    }).catch((e: Error) => e.message)
    expect(got).toBe(result)
    expect(n).toBe(calls)
    expect(waited.length).toBe(waits)
  })
})

describe('attachment name', () => {
  it.each([
    ['attachment; filename="Faktura.ksttemplate"', 'Faktura.ksttemplate'],
    ["attachment; filename=\"x.ksttemplate\"; filename*=UTF-8''P%C5%99%C3%ADjem.ksttemplate", 'Příjem.ksttemplate'],
    ['attachment; filename=plain.ksttemplate', 'plain.ksttemplate'],
    [undefined, 'fallback.ksttemplate'],
  ])('%s', (header, want) => {
    expect(attachmentName(header, 'fallback.ksttemplate')).toBe(want)
  })
})

describe('validation refusal by field', () => {
  it.each([
    [{ errors: [{ field: 'name', message: 'name is required' }] }, { name: 'name is required' }],
    [{ errors: [{ field: 'entries[1].key', message: 'a' }, { field: 'entries[1].key', message: 'b' }] }, { 'entries[1].key': 'a; b' }],
    [{ status: 'error', error: 'invalid request format' }, {}],
    ['text', {}],
  ])('%#', (body, want) => {
    expect(validationErrors(body)).toEqual(want)
  })
})
