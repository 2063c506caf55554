// Values that reach the views from the program: event values, error texts
// and instants.

// The values of a page event: the program passes them as the listener's
// arguments; a single list argument stands for the values themselves.
export function eventValues(values: unknown[]): unknown[] {
  return values.length === 1 && Array.isArray(values[0]) ? values[0] : values
}

// A value as text; none gives the empty text.
export function text(v: unknown): string {
  if (typeof v === 'string') return v
  if (v === undefined || v === null) return ''
  return String(v)
}

// The message of a failed call, or the failure as text.
export function errorMessage(e: unknown): string {
  if (e instanceof Error) return e.message
  if (e !== null && typeof e === 'object' && typeof (e as { message?: unknown }).message === 'string') {
    return (e as { message: string }).message
  }
  return text(e)
}

// An RFC 3339 instant; null when the text is not one.
export function instant(v: string): Date | null {
  if (v === '') return null
  const d = new Date(v)
  return Number.isNaN(d.getTime()) ? null : d
}

export function localDate(d: Date): string {
  return d.toLocaleDateString('cs-CZ')
}

export function localDateTime(d: Date): string {
  return `${d.toLocaleDateString('cs-CZ')} ${d.toLocaleTimeString('cs-CZ')}`
}

export type ValidityColour = 'red' | 'orange' | 'green'

// Red when less than 48 hours remain (an instant already past included),
// orange when less than a week remains, green otherwise.
export function validityColour(validTo: Date, now: Date): ValidityColour {
  const hours = (validTo.getTime() - now.getTime()) / 3_600_000
  if (hours < 48) return 'red'
  if (hours < 168) return 'orange'
  return 'green'
}
