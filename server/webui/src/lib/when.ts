// A stored time as the page's language writes it. A text that is no time
// comes back as it is; with `never` given, a missing or zero time (the
// server's "0001-01-01…") reads as that text (a function is asked at each
// call, so that it follows a change of language).
import { useI18n } from 'vue-i18n'

export interface WhenOptions {
  style?: 'short' | 'medium'
  never?: string | (() => string)
}

export function useWhen(defaults: WhenOptions = {}) {
  const { d } = useI18n()
  return (text: string | undefined, options: WhenOptions = {}): string => {
    const o = { ...defaults, ...options }
    if (o.never !== undefined && (!text || text.startsWith('0001-01-01'))) return typeof o.never === 'function' ? o.never() : o.never
    if (!text) return ''
    const v = new Date(text)
    const style = o.style ?? 'short'
    return Number.isNaN(v.getTime()) ? text : d(v, { dateStyle: style, timeStyle: style } as never)
  }
}
