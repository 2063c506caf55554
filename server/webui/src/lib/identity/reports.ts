// The replies of the identity-service routes as the pages show them: the
// four connection tests answer each in their client's own record, the
// relay checks in {success, message, callbackUrl?, stats?}, the counter
// listing in a list of counters.

export type Service = 'eDokladyCZ' | 'mojeIDCZ' | 'mobywatelPL' | 'smartIDEE'

export const services: Service[] = ['eDokladyCZ', 'mojeIDCZ', 'mobywatelPL', 'smartIDEE']

// One test's outcome: success, the service's text (as the server sent it)
// and further facts as [key, value] pairs (keys are translation keys of
// identity.detail.* or, for the TLS facts, the server's own key).
export interface Report {
  success: boolean
  text: string
  details: [string, string][]
}

function str(v: unknown): string {
  return typeof v === 'string' ? v : typeof v === 'number' || typeof v === 'boolean' ? String(v) : ''
}

export function readReport(service: Service, body: unknown): Report {
  if (!body || typeof body !== 'object' || Array.isArray(body)) return { success: false, text: '', details: [] }
  const b = body as Record<string, unknown>
  const success = b.success === true
  const details: [string, string][] = []
  if (service === 'eDokladyCZ') {
    const tls = b.tlsInfo
    if (tls && typeof tls === 'object' && !Array.isArray(tls)) {
      for (const [k, v] of Object.entries(tls as Record<string, unknown>)) {
        const text = Array.isArray(v) ? v.map(str).filter(Boolean).join(', ') : str(v)
        if (text !== '') details.push([k, text])
      }
    }
    return { success, text: str(b.error), details }
  }
  if (typeof b.responseTime === 'number' && b.responseTime > 0) details.push(['responseTime', `${b.responseTime} ms`])
  if (service === 'mobywatelPL' && str(b.apiVersion) !== '') details.push(['apiVersion', str(b.apiVersion)])
  if (service === 'smartIDEE' && str(b.environment) !== '') details.push(['environment', str(b.environment)])
  return { success, text: str(b.message), details }
}

// The form of each test as its route takes it.
export interface TestForms {
  eDokladyCZ: { certificate: string }
  mojeIDCZ: { clientId: string; redirectUrl: string }
  mobywatelPL: { apiKey: string; serverUrl: string }
  smartIDEE: { environment: string; relyingPartyUuid: string; relyingPartyName: string; certificateLevel: string }
}

export function emptyForms(): TestForms {
  return {
    eDokladyCZ: { certificate: '' },
    mojeIDCZ: { clientId: '', redirectUrl: '' },
    mobywatelPL: { apiKey: '', serverUrl: '' },
    smartIDEE: { environment: 'DEMO', relyingPartyUuid: '', relyingPartyName: '', certificateLevel: 'QUALIFIED' },
  }
}

// The payload of one test: the texts trimmed of surrounding blanks (the
// routes take them as typed, and a pasted key often carries a line end).
export function payload<S extends Service>(form: TestForms[S]): TestForms[S] {
  const out: Record<string, string> = {}
  for (const [k, v] of Object.entries(form)) out[k] = String(v).trim()
  return out as TestForms[S]
}

export interface RelayReply {
  success: boolean
  message: string
  callbackUrl: string
  // The relay's statistics as indented JSON; '' when it sent none.
  stats: string
}

export function readRelay(body: unknown): RelayReply {
  const b = (body && typeof body === 'object' && !Array.isArray(body) ? body : {}) as Record<string, unknown>
  const stats = b.stats === undefined || b.stats === null ? '' : JSON.stringify(b.stats, null, 2)
  return { success: b.success === true, message: str(b.message), callbackUrl: str(b.callbackUrl), stats }
}

export interface Counter {
  virtualServiceId: string
  virtualServiceName: string
  qrCode: string
  qrCodeValidTo: string
}

// The counter listing; anything that is no list of objects reads as none.
export function readCounters(body: unknown): Counter[] {
  if (!Array.isArray(body)) return []
  return body
    .filter((c) => c && typeof c === 'object')
    .map((c: Record<string, unknown>) => ({
      virtualServiceId: str(c.virtualServiceId),
      virtualServiceName: str(c.virtualServiceName),
      qrCode: str(c.qrCode),
      qrCodeValidTo: str(c.qrCodeValidTo),
    }))
}

// The deletion route takes only UUID counter ids (either case); the
// specimen counter's id is none and is never deleted at the API.
const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i

export function deletable(c: Counter): boolean {
  return uuid.test(c.virtualServiceId)
}
