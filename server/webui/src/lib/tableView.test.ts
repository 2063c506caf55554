import { describe, expect, it } from 'vitest'
import { compareCells, fetchAllPages, foldText, nextSort, viewRows, type Sort } from './tableView'

interface Row { name: string; count?: number; when?: string }
const rows: Row[] = [
  { name: 'Šablona 10', count: 3, when: '2026-01-02T10:00:00Z' },
  { name: 'sablona 9', count: 12 },
  { name: 'Česká', count: 3, when: '2025-12-31T10:00:00Z' },
  { name: 'Archiv', when: '2026-03-01T10:00:00Z' },
]
const columns = { name: (r: Row) => r.name, count: (r: Row) => r.count, when: (r: Row) => r.when }
const names = (list: Row[]) => list.map((r) => r.name)

describe('table views', () => {
  it.each<[string, string, Sort | null, string[]]>([
    ['the table order unsorted', '', null, ['Šablona 10', 'sablona 9', 'Česká', 'Archiv']],
    ['names by collation, numbers inside by value', '', { key: 'name', dir: 1 }, ['Archiv', 'Česká', 'sablona 9', 'Šablona 10']],
    ['descending', '', { key: 'name', dir: -1 }, ['Šablona 10', 'sablona 9', 'Česká', 'Archiv']],
    ['numbers by value, equal ones in table order, empty last', '', { key: 'count', dir: 1 }, ['Šablona 10', 'Česká', 'sablona 9', 'Archiv']],
    ['empty last descending too', '', { key: 'when', dir: -1 }, ['Archiv', 'Šablona 10', 'Česká', 'sablona 9']],
    ['a filter without case or diacritics', 'SABLONA', null, ['Šablona 10', 'sablona 9']],
    ['a filter over every column', '2026-03', null, ['Archiv']],
    ['a filter and a sort', 'ablona', { key: 'name', dir: -1 }, ['Šablona 10', 'sablona 9']],
    ['a filter that matches nothing', 'zzz', null, []],
    ['an unknown column keeps the order', '', { key: 'nope', dir: 1 }, ['Šablona 10', 'sablona 9', 'Česká', 'Archiv']],
  ])('%s', (_what, filter, sort, want) => {
    expect(names(viewRows(rows, columns, filter, sort))).toEqual(want)
  })

  it.each([
    [1, 2, -1],
    [true, false, 1],
    ['a', '', -1],
    [null, 'a', 1],
    [undefined, null, 0],
    ['item 2', 'item 10', -1],
  ])('compares %j with %j', (a, b, sign) => {
    expect(Math.sign(compareCells(a, b))).toBe(sign)
  })

  it('folds texts and lists for the filter', () => {
    expect(foldText('Příliš ŽLUŤOUČKÝ')).toBe('prilis zlutoucky')
    expect(foldText(['a', 'B'])).toBe('a b')
    expect(foldText(null)).toBe('')
  })

  it.each<[Sort | null, string, Sort | null]>([
    [null, 'name', { key: 'name', dir: 1 }],
    [{ key: 'name', dir: 1 }, 'name', { key: 'name', dir: -1 }],
    [{ key: 'name', dir: -1 }, 'name', null],
    [{ key: 'name', dir: -1 }, 'count', { key: 'count', dir: 1 }],
  ])('a click after %j on %s', (now, key, want) => {
    expect(nextSort(now, key)).toEqual(want)
  })
})

describe('every page of a paged route', () => {
  const source = Array.from({ length: 2500 }, (_, i) => i)
  const pages = (asked: number[][]) => async (offset: number, limit: number) => {
    asked.push([offset, limit])
    return source.slice(offset, offset + limit)
  }
  it('reads until a short page', async () => {
    const asked: number[][] = []
    expect(await fetchAllPages(pages(asked))).toEqual(source)
    expect(asked).toEqual([[0, 1000], [1000, 1000], [2000, 1000]])
  })
  it('stops after an exactly full last page with one empty read', async () => {
    const asked: number[][] = []
    expect(await fetchAllPages(pages(asked), 500)).toHaveLength(2500)
    expect(asked.at(-1)).toEqual([2500, 500])
  })
  it('reads no more than asked for', async () => {
    const asked: number[][] = []
    expect(await fetchAllPages(pages(asked), 1000, 1500)).toHaveLength(2000)
    expect(asked).toHaveLength(2)
  })
})
