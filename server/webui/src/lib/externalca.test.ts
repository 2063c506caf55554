import { describe, expect, it } from 'vitest'
import { caBody, emptyForm, emptyRequest, formFromDetail, pendingChallenges, requestBody } from './externalca'

describe('caBody', () => {
  it('sends only the section of the type, without empty secrets', () => {
    const f = emptyForm('acme')
    Object.assign(f, { name: ' Firemní ACME ', renewBeforeDays: '14' })
    Object.assign(f.acme, { directoryUrl: ' https://127.0.0.1:1/directory ', email: 'pki@example.cz', dnsProvider: 'RFC2136' })
    Object.assign(f.est, { serverUrl: 'https://est', password: 'x' })
    expect(caBody(f, '{"nameserver":"127.0.0.1:53"}')).toEqual({
      name: 'Firemní ACME', type: 'acme', enabled: true, autoRenew: false, renewBeforeDays: 14,
      acme: { directoryUrl: 'https://127.0.0.1:1/directory', email: 'pki@example.cz', dnsProvider: 'RFC2136', dnsCredentials: '{"nameserver":"127.0.0.1:53"}', dnsPropagation: 0 },
    })
  })

  it.each([
    {
      what: 'EST: the always-replaced fields go also when empty; a typed password goes as typed',
      type: 'est' as const, set: { serverUrl: 'https://est.example.cz/', authType: 'both', username: '', password: ' p ', clientCertUuid: '', caCertUuid: 'c1', skipVerify: true },
      want: { serverUrl: 'https://est.example.cz/', authType: 'both', password: ' p ', clientCertUuid: '', caCertUuid: 'c1', skipVerify: true },
    },
    {
      what: 'SCEP: an empty challenge password is left out (kept on an edit)',
      type: 'scep' as const, set: { serverUrl: 'http://scep/', challengePassword: '', caIdentifier: 'ca1', caCertUuid: '', skipVerify: false },
      want: { serverUrl: 'http://scep/', caIdentifier: 'ca1', caCertUuid: '', skipVerify: false },
    },
    {
      what: 'SCEP: an emptied CA id goes empty, which empties it on an edit',
      type: 'scep' as const, set: { serverUrl: 'http://scep/', challengePassword: '', caIdentifier: ' ', caCertUuid: '', skipVerify: false },
      want: { serverUrl: 'http://scep/', caIdentifier: '', caCertUuid: '', skipVerify: false },
    },
    {
      what: 'ACME: an emptied propagation time goes as 0, an empty EAB key id is left out (it is never shown back)',
      type: 'acme' as const, set: { directoryUrl: 'u', email: 'e', dnsProvider: 'MANUAL', eabKeyId: '', eabHmacKey: '', dnsPropagation: '' },
      want: { directoryUrl: 'u', email: 'e', dnsProvider: 'MANUAL', dnsPropagation: 0 },
    },
    {
      what: 'ACME: EAB fields and the propagation time when given',
      type: 'acme' as const, set: { directoryUrl: 'u', email: 'e', dnsProvider: 'MANUAL', eabKeyId: 'kid', eabHmacKey: 'hmac', dnsPropagation: '120' },
      want: { directoryUrl: 'u', email: 'e', dnsProvider: 'MANUAL', dnsPropagation: 120, eabKeyId: 'kid', eabHmacKey: 'hmac' },
    },
  ])('$what', ({ type, set, want }) => {
    const f = emptyForm(type)
    f.name = 'x'
    Object.assign(f[type], set)
    const body = caBody(f, '')
    expect(body[type]).toEqual(want)
    expect(Object.keys(body).filter((k) => ['acme', 'est', 'scep'].includes(k))).toEqual([type])
  })

  it('a renewal time that is no whole number is 0, which the server reads as "unchanged"', () => {
    const f = emptyForm('scep')
    f.renewBeforeDays = 'abc'
    expect(caBody(f, '').renewBeforeDays).toBe(0)
  })
})

describe('formFromDetail', () => {
  it('fills what the detail shows and leaves every secret empty', () => {
    const f = formFromDetail({
      uuid: 'u1', name: 'EST', type: 'est', enabled: true, autoRenew: true, renewBeforeDays: 20,
      est: { serverUrl: 'https://est/', authType: 'certificate', clientCertUuid: 'c', caCertUuid: 'a', skipVerify: true },
    })
    expect(f).toMatchObject({ uuid: 'u1', type: 'est', renewBeforeDays: 20, est: { serverUrl: 'https://est/', authType: 'certificate', username: '', password: '', clientCertUuid: 'c', caCertUuid: 'a', skipVerify: true } })
    expect(formFromDetail({ uuid: 'u2', name: 'A', type: 'acme', enabled: false, autoRenew: false, renewBeforeDays: 30, acme: { directoryUrl: 'd', email: 'e', dnsProvider: 'RFC2136' } }).acme)
      .toEqual({ directoryUrl: 'd', email: 'e', eabKeyId: '', eabHmacKey: '', dnsProvider: 'RFC2136', dnsPropagation: '' })
  })
})

describe('requestBody', () => {
  it.each([
    { type: 'acme' as const, set: { domains: 'a.example.cz, *.b.example.cz\nc.example.cz' }, want: { domains: ['a.example.cz', '*.b.example.cz', 'c.example.cz'], keyAlgorithm: 'ecdsa-p256', autoRenew: false } },
    {
      type: 'est' as const, set: { commonName: ' kiosk ', country: 'CZ', dnsNames: 'kiosk.local', ipAddresses: '10.0.0.1 10.0.0.2', challengePassword: 'ignored' },
      want: { commonName: 'kiosk', country: 'CZ', dnsNames: ['kiosk.local'], ipAddresses: ['10.0.0.1', '10.0.0.2'], emailAddresses: [], keyAlgorithm: 'ecdsa-p256', autoRenew: false },
    },
    {
      type: 'scep' as const, set: { commonName: 'k', challengePassword: 'otp-1' },
      want: { commonName: 'k', dnsNames: [], ipAddresses: [], emailAddresses: [], keyAlgorithm: 'rsa-2048', challengePassword: 'otp-1', autoRenew: false },
    },
  ])('$type', ({ type, set, want }) => {
    expect(requestBody(type, { ...emptyRequest(type), ...set })).toEqual(want)
  })
})

describe('pendingChallenges', () => {
  const a = { requestId: 'r1', domain: 'a.cz', recordName: '_acme-challenge.a.cz.', recordValue: 'v1', expiresAt: '2026-01-02T03:04:05+01:00' }
  const b = { ...a, domain: 'b.cz', recordName: '_acme-challenge.b.cz.', recordValue: 'v2' }
  it.each([
    { what: 'every listed challenge', reply: { status: 'PENDING', pending: a, challenges: [a, b] }, want: [a, b] },
    { what: 'the one pending record without a list', reply: { status: 'PENDING', pending: a }, want: [a] },
    { what: 'an empty list falls back to the pending record', reply: { pending: a, challenges: [] }, want: [a] },
    { what: 'a SCEP hold has none', reply: { status: 'PENDING', transactionId: 't' }, want: [] },
    { what: 'broken entries are dropped', reply: { challenges: [null, { domain: 'x' }, b] }, want: [b] },
    { what: 'no reply', reply: null, want: [] },
  ])('$what', ({ reply, want }) => {
    expect(pendingChallenges(reply)).toEqual(want)
  })
})
