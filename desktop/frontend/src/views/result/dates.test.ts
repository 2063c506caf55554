import { afterEach, describe, expect, it } from 'vitest'
import { dateText, localDate } from './dates'

const savedTZ = process.env.TZ
afterEach(() => {
  process.env.TZ = savedTZ
})

describe('date text', () => {
  it.each([
    ['1985-03-07', 'cs-CZ', '1985-03-07 → 7. března 1985'],
    ['1985-03-07', 'en-US', '1985-03-07 → March 7, 1985'],
    ['1985-03-07', 'de-AT', '1985-03-07 → 7. März 1985'],
    ['1974-08-12', 'cs-CZ', '1974-08-12 → 12. srpna 1974'],
    ['not a date', 'cs-CZ', 'not a date'],
    ['1985-02-30', 'cs-CZ', '1985-02-30'],
    ['1985-3-7', 'cs-CZ', '1985-3-7'],
    ['', 'cs-CZ', '-'],
    ['   ', 'cs-CZ', '-'],
    [undefined, 'cs-CZ', '-'],
  ])('%j in %s reads %j', (value, locale, want) => expect(dateText(value, locale)).toBe(want))

  // A calendar day is never UTC midnight moved into the local zone.
  it.each(['America/New_York', 'Pacific/Auckland', 'UTC'])('keeps the calendar day in %s', (tz) => {
    process.env.TZ = tz
    expect(dateText('1985-03-07', 'cs-CZ')).toBe('1985-03-07 → 7. března 1985')
    expect(dateText('2000-01-01', 'en-US')).toBe('2000-01-01 → January 1, 2000')
  })

  it('gives the local day of a time with a zone', () => {
    process.env.TZ = 'America/New_York'
    expect(localDate('2024-05-01T02:00:00Z', 'en-US')).toBe('April 30, 2024')
    process.env.TZ = 'Europe/Prague'
    expect(localDate('2024-05-01T02:00:00Z', 'en-US')).toBe('May 1, 2024')
  })
})
