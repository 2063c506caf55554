// The "/whttp" data routes, relative to the page's origin. A reply outside
// 2xx fails the request; the failure carries the reply's body text.
import axios, { AxiosError } from 'axios'

export const whttp = axios.create({ baseURL: '/whttp' })

export function getWhttp<T = unknown>(path: string, params?: Record<string, string>): Promise<T> {
  return whttp.get<T>(path, { params }).then((r) => r.data)
}

// The body text of a failed request ("" when it has none).
export function failureText(e: unknown): string {
  if (e instanceof AxiosError && e.response && typeof e.response.data === 'string') return e.response.data
  return ''
}
