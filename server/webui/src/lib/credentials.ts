// The credential form of a DNS provider, generated from the schema that
// GET /api/v1/dns-providers gives for it ({"type": "object", "properties":
// {key: {"type", "description"?, "required"?}}}).
//
// The stored credentials are one sealed object that the server never sends
// back: an edit form starts with every field empty, and an edit that fills
// none of them keeps the stored object; once any field is filled the whole
// object is replaced, so then the required fields must be given again.

export interface SchemaProperty {
  type?: string
  description?: string
  required?: boolean
}

export interface CredentialSchema {
  type?: string
  description?: string
  properties?: Record<string, SchemaProperty>
}

export type FieldType = 'string' | 'boolean' | 'number'
export type FieldValue = string | boolean

export interface CredentialField {
  key: string
  type: FieldType
  label: string
  description: string
  required: boolean
  // Shown as a password input.
  secret: boolean
  // From "(default: …)" in the description: the placeholder of a text, the
  // starting state of a switch.
  default?: string | boolean
}

// Words of the keys written in capitals in a label.
const ACRONYMS = new Set(['api', 'id', 'url', 'tsig', 'json', 'ssl', 'wapi', 'dns', 'aws', 'ovh'])

// "tsigKeyName" -> "TSIG key name", "hostedZoneId" -> "Hosted zone ID".
export function labelOf(key: string): string {
  const words = key
    .replace(/([a-z0-9])([A-Z])/g, '$1 $2')
    .replace(/([A-Z]+)([A-Z][a-z])/g, '$1 $2')
    .split(/[\s_-]+/)
    .filter(Boolean)
    .map((w) => w.toLowerCase())
  return words
    .map((w, i) => (ACRONYMS.has(w) ? w.toUpperCase() : i === 0 ? w[0].toUpperCase() + w.slice(1) : w))
    .join(' ')
}

// Keys whose values are secrets: passwords, secrets, tokens, keys (but not
// key ids or key names) and key files.
export function isSecretKey(key: string): boolean {
  const k = key.toLowerCase()
  return /password|secret|token/.test(k) || /key$/.test(k) || /json$/.test(k)
}

function defaultOf(description: string, type: FieldType): string | boolean | undefined {
  const m = /\(default:\s*([^)]*)\)/i.exec(description)
  if (!m) return undefined
  const v = m[1].trim()
  if (type === 'boolean') return v === 'true' ? true : v === 'false' ? false : undefined
  return v === '' ? undefined : v
}

function typeOf(t: string | undefined): FieldType {
  if (t === 'boolean') return 'boolean'
  if (t === 'number' || t === 'integer') return 'number'
  return 'string'
}

// The fields of a schema in the schema's key order.
export function fieldsOf(schema: CredentialSchema | undefined | null): CredentialField[] {
  const props = schema?.properties
  if (!props || typeof props !== 'object') return []
  return Object.entries(props).map(([key, p]) => {
    const type = typeOf(p?.type)
    const description = typeof p?.description === 'string' ? p.description : ''
    const f: CredentialField = {
      key,
      type,
      label: labelOf(key),
      description,
      required: p?.required === true,
      secret: type === 'string' && isSecretKey(key),
    }
    const d = defaultOf(description, type)
    if (d !== undefined) f.default = d
    return f
  })
}

// The starting values of a form: empty texts, switches at their default.
export function initialValues(fields: CredentialField[]): Record<string, FieldValue> {
  const out: Record<string, FieldValue> = {}
  for (const f of fields) out[f.key] = f.type === 'boolean' ? f.default === true : ''
  return out
}

export interface CredentialsResult {
  // The JSON text for "dnsCredentials"; "" sends none (on an edit: the
  // stored credentials stay).
  text: string
  // Keys of required fields left empty.
  missing: string[]
  // Keys whose value is not a number where one is wanted.
  invalid: string[]
}

// The credentials object of the filled form. `keepStored` is true on an
// edit of a CA whose provider has not changed: then an untouched form sends
// nothing. Texts are sent when not empty (secrets exactly as typed, other
// texts trimmed), switches when they differ from their default.
export function credentialsOf(
  fields: CredentialField[],
  values: Record<string, FieldValue | undefined>,
  keepStored: boolean,
): CredentialsResult {
  const obj: Record<string, string | boolean | number> = {}
  const missing: string[] = []
  const invalid: string[] = []
  for (const f of fields) {
    const v = values[f.key]
    if (f.type === 'boolean') {
      const on = v === true
      if (on !== (f.default === true)) obj[f.key] = on
      continue
    }
    const raw = typeof v === 'string' ? v : v === undefined ? '' : String(v)
    const text = f.secret ? raw : raw.trim()
    if (text === '') {
      if (f.required) missing.push(f.key)
      continue
    }
    if (f.type === 'number') {
      const n = Number(text)
      if (!Number.isFinite(n)) {
        invalid.push(f.key)
        continue
      }
      obj[f.key] = n
    } else {
      obj[f.key] = text
    }
  }
  const touched = Object.keys(obj).length > 0 || invalid.length > 0
  if (keepStored && !touched) return { text: '', missing: [], invalid: [] }
  return { text: Object.keys(obj).length ? JSON.stringify(obj) : '', missing, invalid }
}
