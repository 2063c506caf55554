import { describe, expect, it } from 'vitest'
import { alpha3ToAlpha2, countryName, countryNames, countryText, specialCountries } from './country'
import { nameLanguage, nameLanguages, usableLocale } from './locale'
import { sexText } from './sex'

describe('language of names', () => {
  it.each([
    ['cs-CZ', 'cs'],
    ['de-AT', 'de'],
    ['SK-sk', 'sk'],
    ['pl', 'pl'],
    ['en-US', 'en'],
    ['hu-HU', 'en'],
    ['', 'en'],
  ])('%s gives %s', (locale, want) => expect(nameLanguage(locale)).toBe(want))

  it.each([
    ['cs-CZ', 'cs-CZ'],
    [' de-AT ', 'de-AT'],
    ['', undefined],
    ['not a locale!', undefined],
    [42, undefined],
  ])('the answer %j is used as %j', (answer, want) => expect(usableLocale(answer)).toBe(want))
})

describe('country text', () => {
  it.each([
    ['CZE', 'cs', 'CZE → Česko'],
    ['D', 'cs', 'D → Německo'],
    ['UNO', 'cs', 'UNO'],
    ['', 'cs', '-'],
    [' cze ', 'cs', ' cze  → Česko'],
    ['CZE', 'de', 'CZE → Tschechien'],
    ['CZE', 'en', 'CZE → Czechia'],
    ['UTO', 'cs', 'UTO → Utopie'],
    ['UTO', 'en', 'UTO → Utopia'],
    ['XXX', 'sk', 'XXX → Neznámy štát'],
    ['XKX', 'pl', 'XKX → Kosowo'],
    ['EUE', 'de', 'EUE → Europäische Union'],
    ['CZ', 'cs', 'CZ'],
    ['ZZZ', 'cs', 'ZZZ'],
    ['constructor', 'cs', 'constructor'],
  ] as const)('%j in %s reads %j', (code, lang, want) => expect(countryText(code, lang)).toBe(want))

  it('has the alpha-3 codes of all countries and the three added ones', () => {
    expect(Object.keys(alpha3ToAlpha2)).toHaveLength(252)
    expect(alpha3ToAlpha2).toMatchObject({ CZE: 'CZ', DEU: 'DE', XKX: 'XK', EUE: 'EU', UNO: 'UN' })
    for (const [a3, a2] of Object.entries(alpha3ToAlpha2)) {
      expect(a3).toMatch(/^[A-Z]{3}$/)
      expect(a2).toMatch(/^[A-Z]{2}$/)
    }
  })

  const known: Record<string, Record<string, string>> = {
    CZ: { cs: 'Česko', en: 'Czechia', de: 'Tschechien', sk: 'Česko', pl: 'Czechy' },
    DE: { cs: 'Německo', en: 'Germany', de: 'Deutschland', sk: 'Nemecko', pl: 'Niemcy' },
    XK: { cs: 'Kosovo', en: 'Kosovo', de: 'Kosovo', sk: 'Kosovo', pl: 'Kosowo' },
    EU: { cs: 'Evropská unie', en: 'European Union', de: 'Europäische Union', sk: 'Európska únia', pl: 'Unia Europejska' },
  }
  it.each(nameLanguages)('names 251 codes in %s, every code of the table but UN', (lang) => {
    const names = countryNames[lang]
    expect(Object.keys(names)).toHaveLength(251)
    expect(names.UN).toBeUndefined()
    for (const a2 of new Set(Object.values(alpha3ToAlpha2))) if (a2 !== 'UN') expect(names[a2], a2).toBeTruthy()
    for (const [code, byLang] of Object.entries(known)) expect(names[code], code).toBe(byLang[lang])
  })

  it('looks up the special codes before the table', () => {
    for (const lang of nameLanguages) {
      for (const [code, byLang] of Object.entries(specialCountries)) expect(countryName(code, lang)).toBe(byLang[lang])
    }
  })
})

describe('sex text', () => {
  it.each([
    ['M', 'cs', 'M → Muž'],
    ['F', 'cs', 'F → Žena'],
    ['F', 'en', 'F → Female'],
    ['x', 'de', 'x → Divers'],
    [' X ', 'sk', ' X  → Iné'],
    ['M', 'pl', 'M → Mężczyzna'],
    ['', 'cs', '-'],
    ['Q', 'cs', 'Q'],
    ['toString', 'cs', 'toString'],
  ] as const)('%j in %s reads %j', (code, lang, want) => expect(sexText(code, lang)).toBe(want))
})
