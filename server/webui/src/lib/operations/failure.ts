// Kept apart from texts.ts, which the area's registration reads before the
// client exists.
import { AxiosError } from 'axios'
import { errorText } from '../../api/client'
import { say } from './texts'

// A failed request in the page's language: the reply's "error" (or
// "message") where the server sent one, else the client's reading.
export function failureText(t: (key: string, params?: Record<string, string>) => string, e: unknown): string {
  if (e instanceof AxiosError) {
    const b = e.response?.data as { error?: unknown; message?: unknown } | undefined
    for (const v of [b?.error, b?.message]) if (typeof v === 'string' && v) return say(t, v)
  }
  return errorText(e)
}
