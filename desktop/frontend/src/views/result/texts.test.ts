import { describe, expect, it } from 'vitest'
import { addressText } from './address'
import { ageText } from './age'
import { documentLabel, personalLabel } from './labels'
import { trustBand } from './trust'
import { copyText, documentRows, documentValueText, personalRows, personalValueText, shownPersonalData } from './values'

describe('address text', () => {
  it.each([
    ['no address', undefined, '-'],
    ['an empty address', {}, '-'],
    ['only the raw text', { raw: 'Praha 1, Na Příkopě 1' }, 'Praha 1, Na Příkopě 1'],
    ['municipality equal to the city', { street: 'Dlouhá', houseNumber: '12', city: 'Brno', municipality: 'Brno' }, 'Ulice: Dlouhá 12\nMěsto: Brno'],
    ['a street without a number', { street: 'Dlouhá', city: 'Brno' }, 'Ulice: Dlouhá\nMěsto: Brno'],
    ['a city alone', { city: 'Brno', houseNumber: '5' }, 'Město: Brno'],
    [
      'every line',
      {
        street: 'Dlouhá', houseNumber: '12', city: 'Praha', postalCode: '110 00', municipality: 'Staré Město',
        district: 'Praha', region: 'Hlavní město Praha', country: 'CZE', confidence: 87.6, source: 'RUIAN',
        latitude: 50.0875, longitude: 14.4214,
      },
      'Ulice: Dlouhá 12\nMěsto: Praha\nPSČ: 110 00\nČást obce: Staré Město\nOkres: Praha\nKraj: Hlavní město Praha\nZemě: CZE\nShoda: 88% (RUIAN)\nGPS: 50.087500, 14.421400',
    ],
    ['confidence without a source', { city: 'Brno', confidence: 40 }, 'Město: Brno\nShoda: 40%'],
    ['one coordinate zero', { city: 'Brno', latitude: 49.2, longitude: 0 }, 'Město: Brno'],
  ])('%s', (_, address, want) => expect(addressText(address)).toBe(want))
})

describe('age text', () => {
  it.each([
    ['no record', undefined, ''],
    ['the age', { age: 42, ageOver65: true }, '42'],
    ['over 18 and 21', { ageOver18: true, ageOver21: true }, '21+'],
    ['over 65', { ageOver15: true, ageOver65: true }, '65+'],
    ['over 60', { ageOver60: true }, '60+'],
    ['over 15', { ageOver15: true }, '15+'],
    ['no limit reached', { ageOver18: false }, '-'],
  ])('%s', (_, pp, want) => expect(ageText(pp)).toBe(want))
})

describe('trust bands', () => {
  it.each([
    [100, 100, 'green', 'Velmi vysoká důvěryhodnost'],
    [90, 90, 'green', 'Velmi vysoká důvěryhodnost'],
    [89, 89, 'green', 'Vysoká důvěryhodnost'],
    [85, 85, 'green', 'Vysoká důvěryhodnost'],
    [80, 80, 'green', 'Vysoká důvěryhodnost'],
    [79, 79, 'yellow', 'Střední důvěryhodnost'],
    [60, 60, 'yellow', 'Střední důvěryhodnost'],
    [59, 59, 'orange', 'Nízká důvěryhodnost'],
    [40, 40, 'orange', 'Nízká důvěryhodnost'],
    [39, 39, 'red', 'Velmi nízká důvěryhodnost'],
    [undefined, 0, 'red', 'Velmi nízká důvěryhodnost'],
    [150, 100, 'green', 'Velmi vysoká důvěryhodnost'],
  ])('%j reads %d, %s, %s', (score, n, color, label) => expect(trustBand(score)).toEqual({ score: n, color, label }))
})

describe('labels', () => {
  it.each([
    ['surname', 'Příjmení'],
    ['givenNames', 'Jméno'],
    ['dateOfBirth', 'Datum narození'],
    ['placeOfBirth', 'Místo narození'],
    ['sex', 'Pohlaví'],
    ['nationality', 'Státní občanství'],
    ['personalNumber', 'Rodné číslo'],
    ['title', 'Titul'],
    ['maritalStatus', 'Rodinný stav'],
    ['address', 'Trvalý pobyt'],
    ['nickname', 'nickname'],
    ['constructor', 'constructor'],
  ])('personal %s is %s', (key, want) => expect(personalLabel(key)).toBe(want))
  it.each([
    ['documentType', 'Typ dokladu'],
    ['documentNumber', 'Číslo dokladu'],
    ['issuingAuthority', 'Vydal'],
    ['issuingCountry', 'Stát vydání'],
    ['dateOfIssue', 'Datum vydání'],
    ['dateOfExpiry', 'Platnost do'],
    ['changeOfData', 'changeOfData'],
    ['officialRecords', 'officialRecords'],
  ])('document %s is %s', (key, want) => expect(documentLabel(key)).toBe(want))
})

describe('value texts', () => {
  it.each([
    ['surname', 'NOVÁK', 'NOVÁK'],
    ['surname', '', '-'],
    ['title', undefined, '-'],
    ['sex', 'M', 'M → Muž'],
    ['nationality', 'CZE', 'CZE → Česko'],
    ['dateOfBirth', '1985-03-07', '1985-03-07 → 7. března 1985'],
    ['address', { street: 'Dlouhá', city: 'Brno' }, 'Ulice: Dlouhá\nMěsto: Brno'],
  ])('personal %s %j reads %j', (key, value, want) => expect(personalValueText(key, value, 'cs-CZ')).toBe(want))

  it.each([
    ['documentNumber', '123456789', '123456789'],
    ['changeOfData', '', ''],
    ['issuingCountry', 'D', 'D → Německo'],
    ['dateOfExpiry', '2031-12-31', '2031-12-31 → 31. prosince 2031'],
  ])('document %s %j reads %j', (key, value, want) => expect(documentValueText(key, value, 'cs-CZ')).toBe(want))

  it.each([
    ['surname', 'NOVÁK', 'NOVÁK'],
    ['sex', 'M', 'M'],
    ['dateOfBirth', '1985-03-07', '1985-03-07'],
    ['nationality', 'CZE', 'CZE'],
    ['title', '', '-'],
    ['address', { street: 'Dlouhá', houseNumber: '1', city: 'Brno' }, 'Ulice: Dlouhá 1\nMěsto: Brno'],
  ])('the copy of %s %j is %j', (key, value, want) => expect(copyText(key, value)).toBe(want))

  it('keeps the keys in their order and drops an empty address', () => {
    expect(Object.keys(shownPersonalData({ sex: 'F', surname: 'A', address: {} }))).toEqual(['sex', 'surname'])
    expect(Object.keys(shownPersonalData({ address: { city: 'Brno' } }))).toEqual(['address'])
    expect(shownPersonalData({ address: {} })).toEqual({})
    expect(shownPersonalData(undefined)).toEqual({})
  })

  it('offers copying only for a value', () => {
    const rows = personalRows({ surname: 'A', title: '', address: { city: 'Brno' } }, 'en-US')
    expect(rows.map((r) => [r.label, r.copyable])).toEqual([['Příjmení', true], ['Titul', false], ['Trvalý pobyt', true]])
    expect(documentRows({ documentType: 'P', documentNumber: '' }, 'en-US').map((r) => r.copyable)).toEqual([true, false])
  })
})
