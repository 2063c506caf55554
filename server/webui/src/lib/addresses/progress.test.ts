import { describe, expect, it } from 'vitest'
import { addressLine, countOf, parseProgressEvent, progressView, resultRows, searchParams, sourceState, stageOf, type ProgressInfo, type SourceStatus } from './progress'

const entry = (over: Partial<ProgressInfo>): ProgressInfo => ({ sourceId: 'luxembourg', operation: 'update', percent: 0, message: 'Zahajování...', startedAt: '2026-12-19T10:00:00Z', done: false, ...over })

describe('parseProgressEvent', () => {
  it('reads the table and clamps the percent', () => {
    expect(parseProgressEvent('{"ruian":{"sourceId":"ruian","operation":"update","percent":140,"message":"Import: x","startedAt":"t","done":false}}')).toEqual({
      ruian: { sourceId: 'ruian', operation: 'update', percent: 100, message: 'Import: x', startedAt: 't', done: false },
    })
  })
  it('keeps an error only when there is one', () => {
    expect(parseProgressEvent('{"a":{"done":true,"error":"download failed: x"}}')?.a.error).toBe('download failed: x')
    expect(parseProgressEvent('{"a":{"done":true,"error":""}}')?.a).not.toHaveProperty('error')
  })
  const broken = ['', 'data: {}', '[]', 'null', '"x"', '{"a":']
  for (const b of broken) it(`refuses ${JSON.stringify(b)}`, () => expect(parseProgressEvent(b)).toBeNull())
  it('an empty table is empty', () => expect(parseProgressEvent('{}')).toEqual({}))
})

describe('stage and count', () => {
  const cases: [Partial<ProgressInfo>, string, number | undefined][] = [
    [{ message: 'Zahajování...' }, 'starting', undefined],
    [{ message: 'Stahování: Stahování lucemburských adres...' }, 'download', undefined],
    [{ message: 'Stahování: 12 MB / 40 MB' }, 'download', 12],
    [{ message: 'Stahování: 7 MB' }, 'download', 7],
    [{ message: 'Import: 1200 adres z 1300 řádků' }, 'import', 1200],
    [{ message: 'Import: Import dokončen: 3 adres' }, 'import', 3],
    [{ message: 'Import: Finalizace 55 adres...' }, 'import', 55],
    [{ message: 'Import: 5 MB' }, 'import', undefined],
    [{ done: true, percent: 100, message: 'Dokončeno' }, 'done', undefined],
    [{ done: true, message: 'Chyba: download failed: 404', error: 'download failed: 404' }, 'failed', undefined],
  ]
  for (const [over, stage, count] of cases) {
    it(`${over.message}`, () => {
      const p = entry(over)
      expect(stageOf(p)).toBe(stage)
      expect(countOf(stageOf(p), p.message)).toBe(count)
    })
  }
})

describe('progressView', () => {
  it('measures the speed from the first sample of a stage', () => {
    const a = progressView(entry({ percent: 60, message: 'Import: 100 adres z 100 řádků' }), undefined, 1000)
    expect(a).toMatchObject({ stage: 'import', count: 100, unit: 'addresses', text: '100 adres z 100 řádků' })
    expect(a.speed).toBeUndefined()
    const b = progressView(entry({ percent: 70, message: 'Import: 600 adres z 600 řádků' }), a.sample, 3000)
    expect(b.speed).toBe(250)
    expect(b.sample).toEqual({ ...a.sample, last: 600 })
  })
  it('starts again when the stage changes', () => {
    const a = progressView(entry({ message: 'Stahování: 30 MB' }), undefined, 0)
    const b = progressView(entry({ message: 'Import: 10 adres z 10 řádků' }), a.sample, 5000)
    expect(b.speed).toBeUndefined()
    expect(b.sample).toEqual({ stage: 'import', count: 10, at: 5000, last: 10 })
  })
  it('keeps the import\'s last amount at the end', () => {
    const a = progressView(entry({ message: 'Import: 10 adres z 10 řádků' }), undefined, 0)
    const b = progressView(entry({ message: 'Import: Import dokončen: 60 adres' }), a.sample, 1000)
    expect(progressView(entry({ done: true, percent: 100, message: 'Dokončeno' }), b.sample, 2000)).toMatchObject({ stage: 'done', count: 60, unit: 'addresses' })
    expect(progressView(entry({ done: true, percent: 100, message: 'Dokončeno' }), undefined, 2000).count).toBeUndefined()
  })
  it('gives no speed for samples too close together or a count that went back', () => {
    const a = progressView(entry({ message: 'Stahování: 30 MB' }), undefined, 0)
    expect(progressView(entry({ message: 'Stahování: 31 MB' }), a.sample, 100).speed).toBeUndefined()
    expect(progressView(entry({ message: 'Stahování: 3 MB' }), a.sample, 5000).sample).toEqual({ stage: 'download', count: 3, at: 5000, last: 3 })
  })
})

describe('sourceState', () => {
  const base: SourceStatus = {
    id: 'x', name: 'X', country: 'LUX', description: '', recordCount: 0, lastImport: '0001-01-01T00:00:00Z', lastImportStatus: 'never',
    databaseSize: 0, sourceDate: '0001-01-01T00:00:00Z', autoUpdateEnabled: false, autoUpdateInterval: 168, nextUpdate: '', downloading: false, importing: false,
  }
  const cases: [string, Partial<SourceStatus>, ProgressInfo | undefined, string][] = [
    ['never imported', {}, undefined, 'empty'],
    ['imported', { recordCount: 3, lastImportStatus: 'success' }, undefined, 'imported'],
    ['failed last time', { recordCount: 3, lastError: 'download failed: x' }, undefined, 'failed'],
    ['downloading by itself', { downloading: true }, undefined, 'downloading'],
    ['importing by itself', { importing: true }, undefined, 'importing'],
    ['an update of the page runs', { recordCount: 3 }, entry({}), 'running'],
    ['a finished update is no longer running', { recordCount: 3 }, entry({ done: true }), 'imported'],
  ]
  for (const [name, over, p, want] of cases) it(name, () => expect(sourceState({ ...base, ...over }, p)).toBe(want))
})

describe('searchParams', () => {
  const f = { q: ' Rue ', source: '', limit: 20, smart: true, country: '' }
  const cases: [string, Partial<typeof f>, Record<string, string> | null][] = [
    ['plain', {}, { q: 'Rue', limit: '20' }],
    ['empty text asks nothing', { q: '  ' }, null],
    ['one source, smart off, a country', { source: 'luxembourg', smart: false, country: ' LUX ' }, { q: 'Rue', limit: '20', source: 'luxembourg', smart: 'false', country: 'LUX' }],
    ['a limit above the route\'s is its maximum', { limit: 500 }, { q: 'Rue', limit: '100' }],
    ['no limit is the default', { limit: NaN }, { q: 'Rue', limit: '20' }],
  ]
  for (const [name, over, want] of cases) it(name, () => expect(searchParams({ ...f, ...over })).toEqual(want))
})

describe('results', () => {
  const a = { id: 1, region: 'Luxembourg', district: '', municipality: 'Luxembourg', municipalPart: 'Luxembourg', street: 'Boulevard Royal', houseNumber: '12', orientationNum: '', postalCode: '2449', sourceId: '1', importedAt: '' }
  const lines: [string, Partial<typeof a>, string][] = [
    ['street and town', {}, 'Boulevard Royal 12, 2449 Luxembourg'],
    ['a part other than the town', { municipalPart: 'Kirchberg' }, 'Boulevard Royal 12, Kirchberg, 2449 Luxembourg'],
    ['no street: the part stands for it', { street: '', municipalPart: 'Clervaux', municipality: 'Clervaux' }, 'Clervaux 12, 2449 Clervaux'],
    ['house and orientation number', { houseNumber: '1520', orientationNum: '5a' }, 'Boulevard Royal 1520/5a, 2449 Luxembourg'],
  ]
  for (const [name, over, want] of lines) it(name, () => expect(addressLine({ ...a, ...over })).toBe(want))
  it('rows of a reply, what is no result left out', () => {
    expect(resultRows([{ Address: a, Source: 'luxembourg', Score: 0.9, MatchType: 'exact' }, { Source: 'x' }, null])).toEqual([
      { key: 'luxembourg:1:0', address: 'Boulevard Royal 12, 2449 Luxembourg', street: 'Boulevard Royal', municipality: 'Luxembourg', postalCode: '2449', region: 'Luxembourg', source: 'luxembourg', score: 0.9, matchType: 'exact' },
    ])
    expect(resultRows(undefined)).toEqual([])
  })
})
