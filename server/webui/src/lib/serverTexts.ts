// A text the server sent in a reply's body (a report's "message", a
// progress line) in the page's language, where an area knows it: the
// areas' `serverTexts` name its translation key, exactly or, for a key
// ending in ": ", by its beginning (the rest of the text, the detail, is
// kept after the translation).
import { useI18n } from 'vue-i18n'
import { areas } from '../areas'

export interface Known {
  key: string
  detail: string
}

export function knownText(text: string, table: Record<string, string>): Known | undefined {
  if (text === '') return undefined
  if (Object.prototype.hasOwnProperty.call(table, text)) return { key: table[text], detail: '' }
  let best: string | undefined
  for (const prefix of Object.keys(table)) {
    if (prefix.endsWith(': ') && text.startsWith(prefix) && (!best || prefix.length > best.length)) best = prefix
  }
  return best === undefined ? undefined : { key: table[best], detail: text.slice(best.length) }
}

let merged: Record<string, string> | undefined

function allTexts(): Record<string, string> {
  if (!merged) merged = Object.assign({}, ...areas.map((a) => a.serverTexts ?? {}))
  return merged!
}

// → the text in the page's language and whether it differs from what the
// server sent (then the page shows the server's text as well).
export function useServerText() {
  const { t } = useI18n()
  return (text: string): { text: string; translated: boolean } => {
    const k = knownText(text, allTexts())
    if (!k) return { text, translated: false }
    const said = t(k.key) + k.detail
    return { text: said, translated: said !== text }
  }
}
