import { createI18n } from 'vue-i18n'
import cs from './locales/cs'
import en from './locales/en'
import { withAreaMessages } from './areas'

export const LANGUAGES = ['cs', 'en'] as const
export type Language = (typeof LANGUAGES)[number]
const KEY = 'kestova.language'

export function storedLanguage(): Language {
  const v = typeof localStorage !== 'undefined' ? localStorage.getItem(KEY) : null
  return v === 'en' ? 'en' : 'cs'
}

export const i18n = createI18n({
  legacy: false,
  locale: storedLanguage(),
  fallbackLocale: 'cs',
  messages: { cs: withAreaMessages('cs', cs), en: withAreaMessages('en', en) } as { cs: typeof cs; en: typeof cs },
})

export function setLanguage(lang: Language) {
  i18n.global.locale.value = lang
  localStorage.setItem(KEY, lang)
  document.documentElement.lang = lang
}
