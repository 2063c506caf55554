// Reading the raw JSON of the confirmation record: the result view keeps
// the keys as the program sent them, in their order.

export type Json = Record<string, unknown>

export function isObject(v: unknown): v is Json {
  return v !== null && typeof v === 'object' && !Array.isArray(v)
}

// A value as received, as text: a missing value is empty.
export function plain(v: unknown): string {
  if (v === undefined || v === null) return ''
  if (typeof v === 'string') return v
  if (typeof v === 'number' || typeof v === 'boolean') return String(v)
  return JSON.stringify(v)
}

export function text(o: Json, key: string): string {
  return typeof o[key] === 'string' ? (o[key] as string) : ''
}

export function number(o: Json, key: string): number {
  const v = o[key]
  return typeof v === 'number' && Number.isFinite(v) ? v : 0
}
