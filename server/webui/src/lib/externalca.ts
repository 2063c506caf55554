// The bodies that the external-CA page sends and the parts of replies that
// it shows.

export type CAType = 'acme' | 'est' | 'scep'
export const CA_TYPES: CAType[] = ['acme', 'est', 'scep']

export interface CAForm {
  uuid?: string
  name: string
  type: CAType
  enabled: boolean
  autoRenew: boolean
  renewBeforeDays: number | string
  acme: { directoryUrl: string; email: string; eabKeyId: string; eabHmacKey: string; dnsProvider: string; dnsPropagation: number | string }
  est: { serverUrl: string; authType: string; username: string; password: string; clientCertUuid: string; caCertUuid: string; skipVerify: boolean }
  scep: { serverUrl: string; challengePassword: string; caIdentifier: string; caCertUuid: string; skipVerify: boolean }
}

// The detail reply's record ("externalCA"): secrets never come back.
export interface CADetail {
  uuid: string
  name: string
  type: string
  enabled: boolean
  autoRenew: boolean
  renewBeforeDays: number
  acme?: { directoryUrl?: string; email?: string; dnsProvider?: string; dnsPropagation?: number }
  est?: { serverUrl?: string; authType?: string; clientCertUuid?: string; caCertUuid?: string; skipVerify?: boolean }
  scep?: { serverUrl?: string; caIdentifier?: string; caCertUuid?: string; skipVerify?: boolean }
}

export function emptyForm(type: CAType = 'acme'): CAForm {
  return {
    name: '',
    type,
    enabled: true,
    autoRenew: false,
    renewBeforeDays: 30,
    acme: { directoryUrl: '', email: '', eabKeyId: '', eabHmacKey: '', dnsProvider: 'MANUAL', dnsPropagation: '' },
    est: { serverUrl: '', authType: 'basic', username: '', password: '', clientCertUuid: '', caCertUuid: '', skipVerify: false },
    scep: { serverUrl: '', challengePassword: '', caIdentifier: '', caCertUuid: '', skipVerify: false },
  }
}

// The edit form of a stored CA: what the detail shows, every secret empty.
export function formFromDetail(d: CADetail): CAForm {
  const type = (CA_TYPES as string[]).includes(d.type) ? (d.type as CAType) : 'acme'
  const f = emptyForm(type)
  f.uuid = d.uuid
  f.name = d.name ?? ''
  f.enabled = !!d.enabled
  f.autoRenew = !!d.autoRenew
  f.renewBeforeDays = d.renewBeforeDays ?? 30
  if (d.acme) {
    f.acme.directoryUrl = d.acme.directoryUrl ?? ''
    f.acme.email = d.acme.email ?? ''
    f.acme.dnsProvider = d.acme.dnsProvider ?? ''
    f.acme.dnsPropagation = d.acme.dnsPropagation || ''
  }
  if (d.est) {
    f.est.serverUrl = d.est.serverUrl ?? ''
    f.est.authType = d.est.authType || 'basic'
    f.est.clientCertUuid = d.est.clientCertUuid ?? ''
    f.est.caCertUuid = d.est.caCertUuid ?? ''
    f.est.skipVerify = !!d.est.skipVerify
  }
  if (d.scep) {
    f.scep.serverUrl = d.scep.serverUrl ?? ''
    f.scep.caIdentifier = d.scep.caIdentifier ?? ''
    f.scep.caCertUuid = d.scep.caCertUuid ?? ''
    f.scep.skipVerify = !!d.scep.skipVerify
  }
  return f
}

function int(v: number | string): number {
  const n = typeof v === 'number' ? v : Number(String(v).trim() || '0')
  return Number.isInteger(n) ? n : 0
}

function put(out: Record<string, unknown>, key: string, v: string) {
  if (v !== '') out[key] = v
}

// The body of create and update: only the section of the CA's type, texts
// trimmed (secrets as typed), empty texts and secrets left out. Fields that
// an update always replaces (the switches, the EST and SCEP certificate
// choices) are always sent, and so are the fields that the form shows and an
// update empties when given empty (the SCEP CA id, the DNS wait as 0). The
// EAB key id and the EST user are not shown back, so an empty one is left
// out and kept.
export function caBody(f: CAForm, dnsCredentials: string): Record<string, unknown> {
  const body: Record<string, unknown> = {
    name: f.name.trim(),
    type: f.type,
    enabled: f.enabled,
    autoRenew: f.autoRenew,
    renewBeforeDays: int(f.renewBeforeDays),
  }
  if (f.type === 'acme') {
    const a = f.acme
    const s: Record<string, unknown> = { directoryUrl: a.directoryUrl.trim(), email: a.email.trim(), dnsProvider: a.dnsProvider }
    put(s, 'dnsCredentials', dnsCredentials)
    s.dnsPropagation = Math.max(int(a.dnsPropagation), 0)
    put(s, 'eabKeyId', a.eabKeyId.trim())
    put(s, 'eabHmacKey', a.eabHmacKey)
    body.acme = s
  } else if (f.type === 'est') {
    const e = f.est
    const s: Record<string, unknown> = { serverUrl: e.serverUrl.trim(), authType: e.authType }
    put(s, 'username', e.username.trim())
    put(s, 'password', e.password)
    s.clientCertUuid = e.clientCertUuid
    s.caCertUuid = e.caCertUuid
    s.skipVerify = e.skipVerify
    body.est = s
  } else {
    const c = f.scep
    const s: Record<string, unknown> = { serverUrl: c.serverUrl.trim() }
    put(s, 'challengePassword', c.challengePassword)
    s.caIdentifier = c.caIdentifier.trim()
    s.caCertUuid = c.caCertUuid
    s.skipVerify = c.skipVerify
    body.scep = s
  }
  return body
}

export interface RequestForm {
  domains: string
  commonName: string
  organization: string
  country: string
  province: string
  locality: string
  dnsNames: string
  ipAddresses: string
  emailAddresses: string
  keyAlgorithm: string
  challengePassword: string
  autoRenew: boolean
}

// The key algorithms each type takes; the first is the server's default.
export const KEY_ALGORITHMS: Record<CAType, string[]> = {
  acme: ['ecdsa-p256', 'ecdsa-p384', 'rsa-2048', 'rsa-4096'],
  est: ['ecdsa-p256', 'ecdsa-p384', 'rsa-2048', 'rsa-4096'],
  scep: ['rsa-2048', 'rsa-4096'],
}

export function emptyRequest(type: CAType): RequestForm {
  return {
    domains: '', commonName: '', organization: '', country: '', province: '', locality: '',
    dnsNames: '', ipAddresses: '', emailAddresses: '', keyAlgorithm: KEY_ALGORITHMS[type][0], challengePassword: '', autoRenew: false,
  }
}

// Entries of a list field: split at commas, blanks and line ends.
export function listOf(text: string): string[] {
  return String(text ?? '').split(/[\s,;]+/).map((x) => x.trim()).filter(Boolean)
}

// The body of a certificate request for a CA of `type`.
export function requestBody(type: CAType, r: RequestForm): Record<string, unknown> {
  if (type === 'acme') return { domains: listOf(r.domains), keyAlgorithm: r.keyAlgorithm, autoRenew: r.autoRenew }
  const body: Record<string, unknown> = { commonName: r.commonName.trim() }
  for (const k of ['organization', 'country', 'province', 'locality'] as const) put(body, k, r[k].trim())
  body.dnsNames = listOf(r.dnsNames)
  body.ipAddresses = listOf(r.ipAddresses)
  body.emailAddresses = listOf(r.emailAddresses)
  body.keyAlgorithm = r.keyAlgorithm
  if (type === 'scep') put(body, 'challengePassword', r.challengePassword)
  body.autoRenew = r.autoRenew
  return body
}

export interface PendingChallenge {
  requestId: string
  domain: string
  recordName: string
  recordValue: string
  expiresAt: string
}

// The TXT records that a manual DNS reply asks for: every recorded
// challenge when the reply lists them, else its one "pending" record.
export function pendingChallenges(reply: unknown): PendingChallenge[] {
  const r = reply as { challenges?: unknown; pending?: unknown } | null
  const ok = (c: unknown): c is PendingChallenge =>
    !!c && typeof c === 'object' && typeof (c as PendingChallenge).recordName === 'string' && typeof (c as PendingChallenge).requestId === 'string'
  if (r && Array.isArray(r.challenges)) {
    const all = r.challenges.filter(ok)
    if (all.length) return all
  }
  return r && ok(r.pending) ? [r.pending] : []
}
