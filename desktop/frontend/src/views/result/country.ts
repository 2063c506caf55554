// Country names of document codes: the special codes of travel documents
// first, then the alpha-3 code through its alpha-2 code to the short name.
import countries from './countries.json'
import type { NameLanguage } from './locale'
import { plain } from './json'

export const specialCountries: Record<string, Record<NameLanguage, string>> = {
  D: { cs: 'Německo', en: 'Germany', de: 'Deutschland', sk: 'Nemecko', pl: 'Niemcy' },
  EUE: { cs: 'Evropská unie', en: 'European Union', de: 'Europäische Union', sk: 'Európska únia', pl: 'Unia Europejska' },
  UTO: { cs: 'Utopie', en: 'Utopia', de: 'Utopie', sk: 'Utópia', pl: 'Utopia' },
  XXX: { cs: 'Neznámý stát', en: 'Unknown', de: 'Unbekannt', sk: 'Neznámy štát', pl: 'Nieznany' },
  XKX: { cs: 'Kosovo', en: 'Kosovo', de: 'Kosovo', sk: 'Kosovo', pl: 'Kosowo' },
}

export const alpha3ToAlpha2: Record<string, string> = countries.alpha3
export const countryNames: Record<NameLanguage, Record<string, string>> = countries.names

function lookup<T>(table: Record<string, T>, key: string): T | undefined {
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined
}

// The name of a code in the language, or none.
export function countryName(code: string, lang: NameLanguage): string | undefined {
  const c = code.trim().toUpperCase()
  const special = lookup(specialCountries, c)
  if (special) return special[lang]
  const alpha2 = lookup(alpha3ToAlpha2, c)
  return alpha2 ? lookup(countryNames[lang], alpha2) : undefined
}

// "CZE → Česko"; a code without a name as received; empty "-".
export function countryText(value: unknown, lang: NameLanguage): string {
  const v = plain(value)
  if (v === '') return '-'
  const name = countryName(v, lang)
  return name ? `${v} → ${name}` : v
}
