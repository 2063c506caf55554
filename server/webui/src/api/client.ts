// The one HTTP client of the pages. Every request goes through it: a 401
// sends the user to the login page (keeping the page they wanted), an error
// reply's "error"/"message" text is shown in a toast unless the caller
// handles it itself. Nothing secret is stored in the browser: the session
// lives in the server's HttpOnly cookie.
import axios, { AxiosError, type AxiosInstance, type AxiosRequestConfig } from 'axios'

export interface ClientHooks {
  // Called on a 401 of any request but the login itself.
  unauthorized: () => void
  // Shows an error text to the user.
  toast: (text: string) => void
}

declare module 'axios' {
  interface AxiosRequestConfig {
    // The caller shows the error itself (beside a field, say): no toast.
    quiet?: boolean
  }
}

let hooks: ClientHooks = { unauthorized: () => {}, toast: () => {} }

export function setClientHooks(h: ClientHooks) {
  hooks = h
}

// The text of an error reply as the server wrote it: "error" and "message"
// of the body (both when they differ), else the HTTP status line.
export function errorText(err: unknown): string {
  if (err instanceof AxiosError) {
    const body = err.response?.data as Record<string, unknown> | undefined
    const parts: string[] = []
    if (body && typeof body === 'object') {
      for (const key of ['error', 'message']) {
        const v = body[key]
        if (typeof v === 'string' && v !== '' && !parts.includes(v)) parts.push(v)
      }
    }
    if (parts.length) return parts.join(': ')
    if (err.response) return `HTTP ${err.response.status} ${err.response.statusText}`.trim()
    return err.message
  }
  return err instanceof Error ? err.message : String(err)
}

export function createClient(): AxiosInstance {
  const c = axios.create({ baseURL: '/', withCredentials: true, timeout: 60000 })
  c.interceptors.response.use(
    (r) => r,
    (err: AxiosError) => {
      const cfg = (err.config ?? {}) as AxiosRequestConfig
      const status = err.response?.status
      if (status === 401 && cfg.url !== '/api/login') {
        hooks.unauthorized()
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
