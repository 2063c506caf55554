// Sex codes with their word in the language of names.
import type { NameLanguage } from './locale'
import { plain } from './json'

export const sexWords: Record<string, Record<NameLanguage, string>> = {
  M: { cs: 'Muž', en: 'Male', de: 'Mann', sk: 'Muž', pl: 'Mężczyzna' },
  F: { cs: 'Žena', en: 'Female', de: 'Frau', sk: 'Žena', pl: 'Kobieta' },
  X: { cs: 'Jiné', en: 'Other', de: 'Divers', sk: 'Iné', pl: 'Inne' },
}

// "M → Muž"; an unknown code as received; empty "-".
export function sexText(value: unknown, lang: NameLanguage): string {
  const v = plain(value)
  if (v === '') return '-'
  const code = v.trim().toUpperCase()
  const word = Object.prototype.hasOwnProperty.call(sexWords, code) ? sexWords[code][lang] : undefined
  return word ? `${v} → ${word}` : v
}
