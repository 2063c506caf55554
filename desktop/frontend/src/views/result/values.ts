// The rows of the personal-data and document tables: which keys show, their
// value texts and what the copy button copies.
import { addressText } from './address'
import { countryText } from './country'
import { dateText } from './dates'
import { isObject, plain, type Json } from './json'
import { nameLanguage } from './locale'
import { sexText } from './sex'
import { documentLabel, personalLabel } from './labels'

export interface Row {
  key: string
  label: string
  value: string
  copy: string
  copyable: boolean
}

const dateKeys = new Set(['dateOfBirth', 'dateOfIssue', 'dateOfExpiry'])
const countryKeys = new Set(['nationality', 'issuingCountry'])

// The keys of "personalData" in their order, without an empty "address".
export function shownPersonalData(personalData: unknown): Json {
  if (!isObject(personalData)) return {}
  const shown: Json = {}
  for (const [k, v] of Object.entries(personalData)) {
    if (k === 'address' && isObject(v) && Object.keys(v).length === 0) continue
    shown[k] = v
  }
  return shown
}

function sharedText(key: string, value: unknown, locale: string): string | undefined {
  if (key === 'address') return addressText(value)
  if (dateKeys.has(key)) return dateText(value, locale)
  if (key === 'sex') return sexText(value, nameLanguage(locale))
  if (countryKeys.has(key)) return countryText(value, nameLanguage(locale))
  return undefined
}

export function personalValueText(key: string, value: unknown, locale: string): string {
  return sharedText(key, value, locale) ?? (plain(value) || '-')
}

export function documentValueText(key: string, value: unknown, locale: string): string {
  return sharedText(key, value, locale) ?? plain(value)
}

// The address text for "address", otherwise the value as received.
export function copyText(key: string, value: unknown): string {
  if (key === 'address') return addressText(value)
  return plain(value) || '-'
}

function isEmptyValue(v: unknown): boolean {
  return plain(v) === '' || (isObject(v) && Object.keys(v).length === 0)
}

function rows(o: Json, label: (k: string) => string, value: (k: string, v: unknown) => string): Row[] {
  return Object.entries(o).map(([key, v]) => ({
    key,
    label: label(key),
    value: value(key, v),
    copy: copyText(key, v),
    copyable: !isEmptyValue(v),
  }))
}

export function personalRows(shown: Json, locale: string): Row[] {
  return rows(shown, personalLabel, (k, v) => personalValueText(k, v, locale))
}

export function documentRows(details: unknown, locale: string): Row[] {
  return rows(isObject(details) ? details : {}, documentLabel, (k, v) => documentValueText(k, v, locale))
}
