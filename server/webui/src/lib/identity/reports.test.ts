import { describe, expect, it } from 'vitest'
import { deletable, payload, readCounters, readRelay, readReport, type Service } from './reports'

describe('readReport', () => {
  const cases: { name: string; service: Service; body: unknown; want: ReturnType<typeof readReport> }[] = [
    {
      name: 'eDoklady failure with its error',
      service: 'eDokladyCZ',
      body: { success: false, error: 'Nelze se připojit' },
      want: { success: false, text: 'Nelze se připojit', details: [] },
    },
    {
      name: 'eDoklady success with TLS facts, empty ones left out, lists joined',
      service: 'eDokladyCZ',
      body: { success: true, tlsInfo: { tlsVersion: 'TLS 1.3', serverCertCN: 'api', clientCertCN: '', serverCertDNS: ['a', 'b'] } },
      want: { success: true, text: '', details: [['tlsVersion', 'TLS 1.3'], ['serverCertCN', 'api'], ['serverCertDNS', 'a, b']] },
    },
    {
      name: 'mObywatel with time and version',
      service: 'mobywatelPL',
      body: { success: true, message: 'OK', responseTime: 120, apiVersion: 'v2' },
      want: { success: true, text: 'OK', details: [['responseTime', '120 ms'], ['apiVersion', 'v2']] },
    },
    {
      name: 'Smart-ID refusal: no time, environment kept',
      service: 'smartIDEE',
      body: { success: false, message: 'Relying Party UUID je povinný', responseTime: 0, environment: 'Demo' },
      want: { success: false, text: 'Relying Party UUID je povinný', details: [['environment', 'Demo']] },
    },
    {
      name: 'MojeID carries no further facts',
      service: 'mojeIDCZ',
      body: { success: false, message: 'Client ID je povinný', apiVersion: 'x' },
      want: { success: false, text: 'Client ID je povinný', details: [] },
    },
    { name: 'a success that is no boolean is a failure', service: 'mojeIDCZ', body: { success: 'true', message: 'm' }, want: { success: false, text: 'm', details: [] } },
    { name: 'no object', service: 'smartIDEE', body: 'oops', want: { success: false, text: '', details: [] } },
    { name: 'a list', service: 'eDokladyCZ', body: [1], want: { success: false, text: '', details: [] } },
  ]
  for (const c of cases) it(c.name, () => expect(readReport(c.service, c.body)).toEqual(c.want))
})

describe('readRelay', () => {
  const cases: { name: string; body: unknown; want: ReturnType<typeof readRelay> }[] = [
    { name: 'not configured', body: { success: false, message: 'Relay server není nakonfigurován' }, want: { success: false, message: 'Relay server není nakonfigurován', callbackUrl: '', stats: '' } },
    {
      name: 'registered with stats',
      body: { success: true, message: 'ok', callbackUrl: 'https://r/api/v1/callback/x', stats: { callbacks: 3 } },
      want: { success: true, message: 'ok', callbackUrl: 'https://r/api/v1/callback/x', stats: '{\n  "callbacks": 3\n}' },
    },
    { name: 'stats null', body: { success: true, message: 'ok', callbackUrl: 'u', stats: null }, want: { success: true, message: 'ok', callbackUrl: 'u', stats: '' } },
    { name: 'stats a number', body: { success: true, message: '', callbackUrl: '', stats: 0 }, want: { success: true, message: '', callbackUrl: '', stats: '0' } },
    { name: 'nothing', body: null, want: { success: false, message: '', callbackUrl: '', stats: '' } },
  ]
  for (const c of cases) it(c.name, () => expect(readRelay(c.body)).toEqual(c.want))
})

describe('counters', () => {
  it('reads a listing and drops what is no counter', () => {
    expect(readCounters([{ virtualServiceId: 'a', virtualServiceName: 'n', qrCode: 'q', qrCodeValidTo: 't' }, null, 3])).toEqual([
      { virtualServiceId: 'a', virtualServiceName: 'n', qrCode: 'q', qrCodeValidTo: 't' },
    ])
    expect(readCounters({ error: 'x' })).toEqual([])
  })
  const ids: [string, boolean][] = [
    ['0b6f3c1e-2d4a-4c8e-9f10-1a2b3c4d5e6f', true],
    ['0B6F3C1E-2D4A-4C8E-9F10-1A2B3C4D5E6F', true],
    ['Pellion - SPECIMEN', false],
    ['0b6f3c1e-2d4a-4c8e-9f10-1a2b3c4d5e6', false],
    ['', false],
  ]
  for (const [id, want] of ids) it(`deletable ${JSON.stringify(id)}`, () => expect(deletable({ virtualServiceId: id, virtualServiceName: '', qrCode: '', qrCodeValidTo: '' })).toBe(want))
})

describe('payload', () => {
  it('trims every text', () => {
    expect(payload<'mobywatelPL'>({ apiKey: ' key\n', serverUrl: '' })).toEqual({ apiKey: 'key', serverUrl: '' })
  })
})
