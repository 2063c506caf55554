import { describe, expect, it } from 'vitest'
import { checkList, shownServiceName, summary, verdict, type Check } from './checks'

function check(c: Partial<Check>): Check {
  return { checkType: '', status: '', message: '', serviceName: '', documentFound: false, isValid: true, country: '', ...c }
}

describe('service names', () => {
  it.each([
    ['MV_CR_NEPLATNE_DOKLADY', 'MV ČR'],
    ['MINV_SK_STRATENE_DOKLADY', 'MINV SR (Slovensko)'],
    ['DMSU_UA_NEVALIDNI_DOKLADY', 'DMSU (Ukrajina)'],
    ['EUPRAVA_SI_ODTUJENI_DOKUMENTI', 'e-Uprava (Slovinsko)'],
    ['MANUAL_STOPLIST', 'Manuální stoplist'],
    ['EU_SANCTIONS_OFFLINE', 'Sankční seznam EU'],
    ['OTHER_SERVICE', 'OTHER_SERVICE'],
  ])('%s is shown as %s', (name, want) => expect(shownServiceName(name)).toBe(want))
})

describe('verdicts', () => {
  it.each([
    ['found invalid on a stoplist', { documentFound: true, isValid: false, serviceName: 'MANUAL_STOPLIST' }, 'STOP', 'cross', 'red', true],
    ['found invalid elsewhere', { documentFound: true, isValid: false, serviceName: 'MV_CR_NEPLATNE_DOKLADY' }, 'NEPLATNÝ', 'cross', 'red', true],
    ['a warning before anything', { status: 'WARNING', documentFound: true, isValid: false }, 'N/A', 'exclamation', 'orange', false],
    ['not found, status STOLEN', { status: 'STOLEN', documentFound: false }, 'OK', 'check', 'green', false],
    ['not found, status FAIL', { status: 'FAIL', documentFound: false }, 'OK', 'check', 'green', false],
    ['not found, no status', { documentFound: false }, 'OK', 'check', 'green', false],
    ['found valid, STOLEN', { status: 'STOLEN', documentFound: true }, 'ODCIZENÝ', 'cross', 'red', true],
    ['found valid, LOST', { status: 'LOST', documentFound: true }, 'ZTRACENÝ', 'cross', 'red', true],
    ['found valid, INVALID', { status: 'INVALID', documentFound: true }, 'NEPLATNÝ', 'cross', 'red', true],
    ['found valid, FAIL', { status: 'FAIL', documentFound: true }, 'NEPLATNÝ', 'cross', 'red', true],
    ['found valid, CANCELED', { status: 'CANCELED', documentFound: true }, 'ZRUŠENÝ', 'cross', 'red', true],
    ['found valid, VALID', { status: 'VALID', documentFound: true }, 'OK', 'check', 'green', false],
    ['found valid, PASS', { status: 'PASS', documentFound: true }, 'OK', 'check', 'green', false],
    ['found valid, UNKNOWN', { status: 'UNKNOWN', documentFound: true }, 'NEZNÁMÝ', 'question', 'grey', false],
    ['found valid, another status', { status: 'ODD', documentFound: true }, 'ODD', 'question', 'grey', false],
    ['found valid, no status', { documentFound: true }, '?', 'question', 'grey', false],
  ] as const)('%s', (_, c, text, icon, color, bold) => expect(verdict(check(c))).toEqual({ text, icon, color, bold }))
})

describe('check list', () => {
  const sanctions = (status: string, matchFound: boolean) => ({
    checkType: 'SANCTIONS', status, message: 'm', serviceName: 'EU_SANCTIONS_OFFLINE', checkedAt: '2026-01-01T00:00:00Z',
    matchFound, highestMatchScore: 93,
  })

  it('lists the online checks in order, then the sanctions check', () => {
    const list = checkList({
      onlineChecks: [
        { serviceName: 'MV_CR_NEPLATNE_DOKLADY', status: 'PASS', documentFound: false, isValid: true, country: 'CZ' },
        { serviceName: 'MANUAL_STOPLIST', status: 'FAIL', documentFound: true, isValid: false },
      ],
      sanctionsCheck: sanctions('FAIL', true),
    })
    expect(list.map((c) => c.serviceName)).toEqual(['MV_CR_NEPLATNE_DOKLADY', 'MANUAL_STOPLIST', 'EU_SANCTIONS_OFFLINE'])
    expect(list[2]).toEqual({
      checkType: 'SANCTIONS', status: 'FAIL', message: 'm', serviceName: 'EU_SANCTIONS_OFFLINE',
      checkedAt: '2026-01-01T00:00:00Z', documentFound: true, isValid: false, country: 'EU',
    })
    expect(checkList({})).toEqual([])
    expect(checkList(undefined)).toEqual([])
  })

  it.each([
    ['a sanctions match', 'FAIL', true, 'NEPLATNÝ', 'red'],
    ['a sanctions match with a warning', 'WARNING', true, 'N/A', 'red'],
    ['no sanctions match', 'PASS', false, 'OK', 'green'],
  ])('%s reads %s with a %s summary', (_, status, match, want, tone) => {
    const list = checkList({ sanctionsCheck: sanctions(status, match) })
    expect(shownServiceName(list[0].serviceName)).toBe('Sankční seznam EU')
    expect(verdict(list[0]).text).toBe(want)
    expect(summary(list).color).toBe(tone)
  })

  it.each([
    ['nothing found', [check({ status: 'PASS' })], 'check', 'green'],
    ['a warning', [check({ status: 'PASS' }), check({ status: 'WARNING' })], 'exclamation', 'orange'],
    ['a document found invalid beats a warning', [check({ status: 'WARNING' }), check({ documentFound: true, isValid: false })], 'cross', 'red'],
    ['found but valid', [check({ documentFound: true, isValid: true, status: 'STOLEN' })], 'check', 'green'],
  ])('summary: %s', (_, list, icon, color) => expect(summary(list)).toEqual({ icon, color }))
})
