import { describe, expect, it } from 'vitest'
import { knownText } from './serverTexts'

describe('knownText', () => {
  const table = {
    'Relay server vrátil chybu': 'a.error',
    'Relay server vrátil chybu: ': 'a.errorDetail',
    'Chyba: ': 'a.failed',
    'Chyba: download failed: ': 'a.downloadFailed',
  }
  const cases: [string, ReturnType<typeof knownText>][] = [
    ['Relay server vrátil chybu', { key: 'a.error', detail: '' }],
    ['Relay server vrátil chybu: HTTP 503', { key: 'a.errorDetail', detail: 'HTTP 503' }],
    ['Chyba: import failed: x', { key: 'a.failed', detail: 'import failed: x' }],
    ['Chyba: download failed: 404', { key: 'a.downloadFailed', detail: '404' }],
    ['Relay server vrátil chybu!', undefined],
    ['', undefined],
    ['toString', undefined],
  ]
  for (const [text, want] of cases) it(JSON.stringify(text), () => expect(knownText(text, table)).toEqual(want))
})
