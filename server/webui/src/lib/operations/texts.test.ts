import { describe, expect, it } from 'vitest'
import area from '../../areas/operations.area'
import { AxiosError } from 'axios'
import { failureText } from './failure'
import { exact, known, say, signerStatus } from './texts'

// Reads a key in the area's texts and fills its {names}.
function tFor(lang: 'cs' | 'en') {
  return (key: string, params: Record<string, string> = {}) => {
    let v: unknown = area.messages![lang]
    for (const part of key.split('.')) v = (v as Record<string, unknown> | undefined)?.[part]
    if (typeof v !== 'string') throw new Error(`no text ${key}`)
    return v.replace(/\{(\w+)\}/g, (_, n) => params[n] ?? `{${n}}`)
  }
}

describe('server texts', () => {
  it.each([
    ['backup not found', 'operations.server.backupNotFound', {}],
    ['file system.db exceeds maximum allowed size', 'operations.server.tooLarge', { file: 'system.db' }],
    ["bucket 'tpl' not found", 'operations.server.bucketNotFound', { bucket: 'tpl' }],
    ['High CPU usage: 85.2%', 'operations.health.text.highCpu', { value: '85.2' }],
    ['Critically low available RAM: 95.0% used', 'operations.health.text.criticalRam', { value: '95.0' }],
    ['System database is large: 1.2 GB', 'operations.health.text.largeDatabase', { size: '1.2 GB' }],
    ["TLS signer for group 'Pobočka: A': not configured", 'operations.health.text.signer', { group: 'Pobočka: A', status: 'not configured' }],
    ["Certificate for group 'G' expires in 29 days", 'operations.health.text.certExpires', { group: 'G', days: '29' }],
    ['Found 3 warnings', 'operations.health.text.warnings', { count: '3' }],
    ['High number of concurrent tasks: 10001 (possible memory leak)', 'operations.health.text.manyTasks', { count: '10001' }],
  ])('%s', (text, key, params) => {
    expect(known(text)).toEqual({ key, params })
  })

  it('leaves an unknown text as the server sent it', () => {
    expect(known('something new')).toBeNull()
    expect(say(tFor('cs'), 'something new')).toBe('something new')
  })

  it.each(['cs', 'en'] as const)('has every known text in %s', (lang) => {
    const t = tFor(lang)
    for (const key of new Set(Object.values(exact))) expect(() => t(key)).not.toThrow()
    for (const s of ['disabled', 'not configured', 'certificate not found', 'error: no private key', 'not yet valid', 'expired', 'ok']) {
      expect(signerStatus(t, s)).not.toBe('')
    }
  })

  it('says a signer issue with its state in the page language', () => {
    expect(say(tFor('cs'), "TLS signer for group 'G': certificate not found")).toBe('Podpis TLS skupiny „G“: certifikát nenalezen')
    expect(signerStatus(tFor('cs'), 'parse error: bad PEM')).toBe('chyba čtení: bad PEM')
    expect(signerStatus(tFor('en'), 'something else')).toBe('something else')
  })

  it('gives the area its exact texts as serverTexts', () => {
    expect(area.serverTexts).toBe(exact)
  })
})

describe('the area texts', () => {
  const leaves = (o: unknown, p = ''): [string, string][] =>
    Object.entries(o as Record<string, unknown>).flatMap(([k, v]) => (typeof v === 'string' ? [[`${p}${k}`, v] as [string, string]] : leaves(v, `${p}${k}.`)))
  const cs = leaves(area.messages!.cs)
  const en = leaves(area.messages!.en)

  it('has the same keys in both languages', () => {
    expect(en.map(([k]) => k)).toEqual(cs.map(([k]) => k))
  })

  it('has no Czech in the English texts', () => {
    expect(en.filter(([, v]) => /[ěščřžýáíéůúňťďĚŠČŘŽÝÁÍÉŮÚŇŤĎ„“]/.test(v))).toEqual([])
  })
})

describe('failureText', () => {
  const reply = (status: number, data: unknown) => new AxiosError('Request failed', 'ERR_BAD_RESPONSE', undefined, undefined, { status, statusText: '', data, headers: {}, config: {} } as never)
  it.each([
    [reply(404, { error: 'backup not found' }), 'Záloha nebyla nalezena'],
    [reply(500, { status: 'warning', message: 'backup was restored, but failed to open database. Restart the application.' }), 'Záloha byla obnovena, ale databázi se nepodařilo otevřít. Restartujte server.'],
    [reply(400, { error: 'something new' }), 'something new'],
    [reply(502, 'bad gateway'), 'HTTP 502'],
    [new Error('Network Error'), 'Network Error'],
  ])('%#', (e, want) => {
    expect(failureText(tFor('cs'), e)).toBe(want)
  })
})
