import { describe, expect, it } from 'vitest'
import { clampLimit, pageView } from './paging'

describe('pageView', () => {
  it.each([
    // offset, limit, total, rows -> page, pages, first, last, prev, next
    { s: { offset: 0, limit: 25, total: 0, rows: 0 }, want: { page: 1, pages: 1, first: 0, last: 0, prev: undefined, next: undefined } },
    { s: { offset: 0, limit: 25, total: 60, rows: 25 }, want: { page: 1, pages: 3, first: 1, last: 25, prev: undefined, next: 25 } },
    { s: { offset: 25, limit: 25, total: 60, rows: 25 }, want: { page: 2, pages: 3, first: 26, last: 50, prev: 0, next: 50 } },
    { s: { offset: 50, limit: 25, total: 60, rows: 10 }, want: { page: 3, pages: 3, first: 51, last: 60, prev: 25, next: undefined } },
    // exactly full last page: no next
    { s: { offset: 25, limit: 25, total: 50, rows: 25 }, want: { page: 2, pages: 2, first: 26, last: 50, prev: 0, next: undefined } },
    // an offset inside a page: previous never goes below 0
    { s: { offset: 10, limit: 25, total: 60, rows: 25 }, want: { page: 1, pages: 3, first: 11, last: 35, prev: 0, next: 35 } },
    // no total: a full page means there may be more
    { s: { offset: 0, limit: 10, rows: 10 }, want: { page: 1, pages: undefined, first: 1, last: 10, prev: undefined, next: 10 } },
    { s: { offset: 10, limit: 10, rows: 3 }, want: { page: 2, pages: undefined, first: 11, last: 13, prev: 0, next: undefined } },
    // the server's own corrections: a bad limit is 100, a negative offset 0
    { s: { offset: -3, limit: 5000, total: 150, rows: 100 }, want: { page: 1, pages: 2, first: 1, last: 100, prev: undefined, next: 100 } },
  ])('$s', ({ s, want }) => {
    expect(pageView(s)).toEqual(want)
  })

  it('clamps the limit as the routes do', () => {
    expect([0, 1, 1000, 1001, 2.5, NaN].map((n) => clampLimit(n))).toEqual([100, 1, 1000, 100, 100, 100])
  })
})
