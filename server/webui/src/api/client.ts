// The one HTTP client of the pages. Every request goes through it: a 401 of
// a logged-in page waits for a new login (the dialog over the page) and is
// then sent again, so that no edit is lost; an error reply's "error" /
// "message" text is shown in a toast, in the page's language, unless the
// caller handles it itself. Nothing secret is stored in the browser: the
// session lives in the server's HttpOnly cookie.
import axios, { AxiosError, type AxiosInstance, type AxiosRequestConfig } from 'axios'
import { i18n } from '../i18n'
import { allServerTexts, sayServerText } from '../lib/serverTexts'

export interface ClientHooks {
  // Called on a 401 of a request that may wait for a new login; resolves
  // true once the user has logged in again (the request is then sent
  // again), false when it is to fail.
  unauthorized: () => Promise<boolean>
  // Shows an error text to the user.
  toast: (text: string) => void
}

declare module 'axios' {
  interface AxiosRequestConfig {
    // The caller shows the error itself (beside a field, say): no toast.
    quiet?: boolean
    // false: a 401 fails the request at once (the login, the logout, the
    // start-up probe) instead of waiting for a new login.
    reauth?: boolean
    // Set on the one repetition after a new login.
    repeated?: boolean
  }
}

let hooks: ClientHooks = { unauthorized: async () => false, toast: () => {} }

export function setClientHooks(h: ClientHooks) {
  hooks = h
}


// A server text in the page's language, the server's own text kept as
// detail.
export function sayText(text: string): string {
  const t = i18n.global.t as (key: string) => string
  return sayServerText(text, allServerTexts(), (key) => (i18n.global.te(key) ? t(key) : key))
}

// The texts of an error reply as the server wrote them: "error" and
// "message" of the body (both when they differ).
function replyTexts(err: AxiosError): string[] {
  const body = err.response?.data as Record<string, unknown> | undefined
  const parts: string[] = []
  if (body && typeof body === 'object') {
    for (const key of ['error', 'message']) {
      const v = body[key]
      if (typeof v === 'string' && v !== '' && !parts.includes(v)) parts.push(v)
    }
  }
  return parts
}

function describeError(err: unknown, say: (text: string) => string): string {
  if (err instanceof AxiosError) {
    const parts = replyTexts(err)
    if (parts.length) return parts.map(say).join(': ')
    if (err.response) return `HTTP ${err.response.status} ${err.response.statusText}`.trim()
    return err.message
  }
  return err instanceof Error ? err.message : String(err)
}

// The text of an error reply, each of its texts in the page's language
// where the pages know it, else the HTTP status line.
export function errorText(err: unknown): string {
  return describeError(err, sayText)
}

// The same as the server wrote it, for telling which field it is about.
export function serverErrorText(err: unknown): string {
  return describeError(err, (text) => text)
}

// Whether a failed request may wait for a new login and be sent again.
export function waitsForLogin(cfg: AxiosRequestConfig, status: number | undefined): boolean {
  return status === 401 && cfg.reauth !== false && !cfg.repeated && cfg.url !== '/api/login' && cfg.url !== '/api/logout'
}

export function createClient(): AxiosInstance {
  const c = axios.create({ baseURL: '/', withCredentials: true, timeout: 60000 })
  c.interceptors.response.use(
    (r) => r,
    async (err: AxiosError) => {
      const cfg = (err.config ?? {}) as AxiosRequestConfig
      const status = err.response?.status
      if (waitsForLogin(cfg, status)) {
        if (await hooks.unauthorized()) return c.request({ ...cfg, repeated: true })
      } else if (!cfg.quiet) {
        hooks.toast(errorText(err))
      }
      return Promise.reject(err)
    },
  )
  return c
}

export const api = createClient()

// Offers a reply body as a file download.
export function download(data: BlobPart, name: string, type = 'application/json') {
  const url = URL.createObjectURL(new Blob([data], { type }))
  const a = document.createElement('a')
  a.href = url
  a.download = name
  document.body.appendChild(a)
  a.click()
  a.remove()
  setTimeout(() => URL.revokeObjectURL(url), 1000)
}

// The file name of a Content-Disposition header (RFC 6266, with the
// filename* form preferred), or the fallback.
export function attachmentName(header: string | undefined, fallback: string): string {
  if (!header) return fallback
  const star = /filename\*\s*=\s*([^']*)'[^']*'([^;]+)/i.exec(header)
  if (star) {
    try {
      return decodeURIComponent(star[2].trim())
    } catch {
      /* falls through to the plain form */
    }
  }
  const plain = /filename\s*=\s*"([^"]*)"|filename\s*=\s*([^;]+)/i.exec(header)
  if (plain) return (plain[1] ?? plain[2]).trim()
  return fallback
}
