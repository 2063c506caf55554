import { describe, expect, it } from 'vitest'
import { credentialsOf, fieldsOf, initialValues, isSecretKey, labelOf, type CredentialSchema } from './credentials'

// Schemas as GET /api/v1/dns-providers writes them (keys in alphabetical order).
const RFC2136: CredentialSchema = {
  type: 'object',
  properties: {
    nameserver: { description: 'DNS server (host:port, e.g. ns1.example.com:53)', required: true, type: 'string' },
    tsigAlgorithm: { description: 'e.g., hmac-sha256', type: 'string' },
    tsigKey: { description: 'TSIG key (base64)', type: 'string' },
    tsigKeyName: { description: 'TSIG key name', type: 'string' },
  },
}
const INFOBLOX: CredentialSchema = {
  type: 'object',
  properties: {
    dnsView: { description: 'DNS view (default: default)', type: 'string' },
    host: { required: true, type: 'string' },
    password: { required: true, type: 'string' },
    sslVerify: { description: 'Verify SSL (default: true)', type: 'boolean' },
    username: { required: true, type: 'string' },
  },
}
const MANUAL: CredentialSchema = { type: 'object', properties: {}, description: 'Manual DNS verification - no credentials required' }

describe('fieldsOf', () => {
  it.each([
    // key, type, label, required, secret, default
    [RFC2136, 'nameserver', 'string', 'Nameserver', true, false, undefined],
    [RFC2136, 'tsigAlgorithm', 'string', 'TSIG algorithm', false, false, undefined],
    [RFC2136, 'tsigKey', 'string', 'TSIG key', false, true, undefined],
    [RFC2136, 'tsigKeyName', 'string', 'TSIG key name', false, false, undefined],
    [INFOBLOX, 'dnsView', 'string', 'DNS view', false, false, 'default'],
    [INFOBLOX, 'password', 'string', 'Password', true, true, undefined],
    [INFOBLOX, 'sslVerify', 'boolean', 'SSL verify', false, false, true],
    [{ properties: { port: { type: 'integer' } } }, 'port', 'number', 'Port', false, false, undefined],
    [{ properties: { odd: {} } }, 'odd', 'string', 'Odd', false, false, undefined],
  ] as const)('%#: %s', (schema, key, type, label, required, secret, def) => {
    const f = fieldsOf(schema).find((x) => x.key === key)
    expect(f).toMatchObject({ key, type, label, required, secret })
    expect(f?.default).toBe(def)
  })

  it('keeps the schema order and reads nothing from an empty or broken schema', () => {
    expect(fieldsOf(RFC2136).map((f) => f.key)).toEqual(['nameserver', 'tsigAlgorithm', 'tsigKey', 'tsigKeyName'])
    expect(fieldsOf(MANUAL)).toEqual([])
    expect(fieldsOf(undefined)).toEqual([])
    expect(fieldsOf({ properties: 'x' } as never)).toEqual([])
  })
})

describe('secret keys and labels', () => {
  it.each([
    ['apiToken', true], ['apiKey', true], ['secretAccessKey', true], ['clientSecret', true], ['apiPassword', true],
    ['serviceAccountJson', true], ['applicationKey', true], ['consumerKey', true], ['token', true], ['secret', true],
    ['accessKeyId', false], ['tsigKeyName', false], ['email', false], ['username', false], ['endpoint', false], ['hostedZoneId', false],
  ])('%s secret=%s', (key, want) => {
    expect(isSecretKey(key)).toBe(want)
  })

  it.each([
    ['apiToken', 'API token'], ['hostedZoneId', 'Hosted zone ID'], ['serverUrl', 'Server URL'], ['wapiVersion', 'WAPI version'],
    ['serviceAccountJson', 'Service account JSON'], ['customerNumber', 'Customer number'],
  ])('%s -> %s', (key, want) => {
    expect(labelOf(key)).toBe(want)
  })
})

describe('credentialsOf', () => {
  const rfc = fieldsOf(RFC2136)
  const ib = fieldsOf(INFOBLOX)
  it.each([
    {
      what: 'create: texts sent, empty ones left out, non-secrets trimmed, secrets as typed',
      fields: rfc, values: { nameserver: ' 127.0.0.1:5353 ', tsigKeyName: 'k.', tsigKey: ' c2VjcmV0 ', tsigAlgorithm: '' }, keep: false,
      want: { text: '{"nameserver":"127.0.0.1:5353","tsigKey":" c2VjcmV0 ","tsigKeyName":"k."}', missing: [], invalid: [] },
    },
    {
      what: 'create: a required field left empty is named',
      fields: rfc, values: { tsigKey: 'x' }, keep: false,
      want: { text: '{"tsigKey":"x"}', missing: ['nameserver'], invalid: [] },
    },
    {
      what: 'create: an empty form is refused for its required fields',
      fields: ib, values: initialValues(ib), keep: false,
      want: { text: '', missing: ['host', 'password', 'username'], invalid: [] },
    },
    {
      what: 'edit: an untouched form keeps the stored credentials',
      fields: ib, values: initialValues(ib), keep: true,
      want: { text: '', missing: [], invalid: [] },
    },
    {
      what: 'edit: a switch moved off its default replaces the object, so required fields are asked for',
      fields: ib, values: { ...initialValues(ib), sslVerify: false }, keep: true,
      want: { text: '{"sslVerify":false}', missing: ['host', 'password', 'username'], invalid: [] },
    },
    {
      what: 'edit: one secret typed replaces the whole object',
      fields: rfc, values: { tsigKey: 'bmV3' }, keep: true,
      want: { text: '{"tsigKey":"bmV3"}', missing: ['nameserver'], invalid: [] },
    },
    {
      what: 'a switch at its default is not sent; a blank-only secret counts as typed',
      fields: ib, values: { host: 'h', username: 'u', password: ' ', sslVerify: true }, keep: false,
      want: { text: '{"host":"h","password":" ","username":"u"}', missing: [], invalid: [] },
    },
    {
      what: 'numbers are sent as numbers; a bad one is named',
      fields: fieldsOf({ properties: { port: { type: 'number' }, ttl: { type: 'integer' } } }), values: { port: '53', ttl: 'soon' }, keep: false,
      want: { text: '{"port":53}', missing: [], invalid: ['ttl'] },
    },
    {
      what: 'a provider without fields sends nothing',
      fields: fieldsOf(MANUAL), values: {}, keep: false,
      want: { text: '', missing: [], invalid: [] },
    },
  ])('$what', ({ fields, values, keep, want }) => {
    expect(credentialsOf(fields, values, keep)).toEqual(want)
  })

  it('starts switches at their default and texts empty', () => {
    expect(initialValues(ib)).toEqual({ dnsView: '', host: '', password: '', sslVerify: true, username: '' })
  })
})
