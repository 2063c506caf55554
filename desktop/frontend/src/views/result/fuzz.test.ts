// Random variations of the confirmation records of fuzz-corpus/ through
// every text rule of the view: whatever the program passes on from the
// server, each rule answers with a text and never throws.
import { describe, expect, it } from 'vitest'
import full from './fuzz-corpus/full.json'
import ageOnly from './fuzz-corpus/age-only.json'
import odd from './fuzz-corpus/odd.json'
import { ageText } from './age'
import { checkList, shownServiceName, summary, verdict } from './checks'
import { isObject } from './json'
import { nameLanguages, nameLanguage, usableLocale } from './locale'
import { trustBand } from './trust'
import { documentRows, personalRows, shownPersonalData } from './values'

// A small deterministic generator, so that a failure repeats.
function rng(seed: number) {
  let s = seed >>> 0
  return () => {
    s = (Math.imul(s ^ (s >>> 15), 0x2c1b3c6d) + 0x6d2b79f5) >>> 0
    return s / 0x100000000
  }
}

const odds: unknown[] = [
  null, undefined, true, false, 0, -1, 1e308, NaN, Infinity, '', ' ', '-', 'ü', '\u0000', 'toString', '__proto__', 'constructor',
  '1985-03-07', '0000-01-01', '9999-12-31', '1985-13-40', '2024-05-01T02:00:00Z', '2024-05-01T02:00:00+25:00',
  'CZE', 'D', 'UNO', 'M', 'WARNING', 'MANUAL_STOPLIST', [], [1, 'a'], {}, { street: 1 }, { city: {} },
]

function mutate(v: unknown, r: () => number, depth = 0): unknown {
  if (r() < 0.15) return odds[Math.floor(r() * odds.length)]
  if (Array.isArray(v)) return v.map((x) => mutate(x, r, depth + 1))
  if (isObject(v) && depth < 6) {
    const out: Record<string, unknown> = {}
    for (const [k, x] of Object.entries(v)) if (r() > 0.05) out[k] = mutate(x, r, depth + 1)
    return out
  }
  return v
}

describe('text rules on random records', () => {
  it.each([['full', full], ['age-only', ageOnly], ['odd', odd]])('%s', { timeout: 60000 }, (_, seed) => {
    const r = rng(0x5eed)
    for (let i = 0; i < 200; i++) {
      const d = mutate(seed, r) as Record<string, unknown>
      const rec = isObject(d) ? d : {}
      const locale = usableLocale(mutate('cs-CZ', r)) ?? 'cs-CZ'
      expect(nameLanguages).toContain(nameLanguage(locale))
      const rows = [...personalRows(shownPersonalData(rec.personalData), locale), ...documentRows(rec.documentDetails, locale)]
      for (const row of rows) {
        expect(typeof row.value).toBe('string')
        expect(typeof row.copy).toBe('string')
      }
      const list = checkList(rec.validationResults)
      for (const c of list) {
        expect(typeof verdict(c).text).toBe('string')
        expect(typeof shownServiceName(c.serviceName)).toBe('string')
      }
      expect(['green', 'orange', 'red']).toContain(summary(list).color)
      expect(typeof ageText(rec.postProcessing)).toBe('string')
      const vr = isObject(rec.validationResults) ? rec.validationResults : {}
      const score = trustBand(isObject(vr.trustScore) ? vr.trustScore.score : undefined).score
      expect(score >= 0 && score <= 100).toBe(true)
    }
  })
})
