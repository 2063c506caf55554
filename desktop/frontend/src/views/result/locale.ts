// The view's locale: the system's, else Czech; names follow its language.

export const defaultLocale = 'cs-CZ'
export const nameLanguages = ['cs', 'en', 'de', 'sk', 'pl'] as const
export type NameLanguage = (typeof nameLanguages)[number]

// The language of country names and sex words: the part before "-" when it
// is one of the five, else English.
export function nameLanguage(locale: string): NameLanguage {
  const lang = locale.split('-')[0].toLowerCase()
  return (nameLanguages as readonly string[]).includes(lang) ? (lang as NameLanguage) : 'en'
}

// The locale to use for an answer of the program: a well-formed language
// tag, else none.
export function usableLocale(answer: unknown): string | undefined {
  if (typeof answer !== 'string' || answer.trim() === '') return undefined
  try {
    return Intl.getCanonicalLocales(answer.trim())[0]
  } catch {
    return undefined
  }
}
