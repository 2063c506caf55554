// Dates of the record in the view's locale: "1985-03-07 → 7. března 1985".

const dateOnly = /^(\d{4})-(\d{2})-(\d{2})$/
const dateTime = /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2})(:\d{2}(\.\d+)?)?([Zz]|[+-]\d{2}:\d{2})$/

// Formatters by locale and zone; the local zone is read afresh each time,
// since the workstation's zone may change while the page runs.
const formatters = new Map<string, Intl.DateTimeFormat>()

function format(d: Date, locale: string, timeZone?: string): string {
  const options = { day: 'numeric', month: 'long', year: 'numeric', timeZone } as const
  if (timeZone === undefined) return new Intl.DateTimeFormat(locale, options).format(d)
  const key = `${locale}\u0000${timeZone}`
  let f = formatters.get(key)
  if (!f) {
    f = new Intl.DateTimeFormat(locale, options)
    formatters.set(key, f)
  }
  return f.format(d)
}

// A calendar day (YYYY-MM-DD) is that day wherever the workstation is; an
// RFC 3339 time is the local day of that instant; anything else is no date.
export function localDate(value: string, locale: string): string | undefined {
  const day = dateOnly.exec(value)
  if (day) {
    const [y, m, d] = [Number(day[1]), Number(day[2]), Number(day[3])]
    const at = new Date(Date.UTC(y, m - 1, d))
    at.setUTCFullYear(y) // years below 100 stay themselves
    if (at.getUTCFullYear() !== y || at.getUTCMonth() !== m - 1 || at.getUTCDate() !== d) return undefined
    return format(at, locale, 'UTC')
  }
  if (dateTime.test(value)) {
    const at = new Date(value)
    return Number.isNaN(at.getTime()) ? undefined : format(at, locale)
  }
  return undefined
}

// Blank "-"; no date as received; else the text and its local date.
export function dateText(value: unknown, locale: string): string {
  const v = typeof value === 'string' ? value : value === undefined || value === null ? '' : String(value)
  if (v.trim() === '') return '-'
  const local = localDate(v.trim(), locale)
  if (local === undefined || local === v) return v
  return `${v} → ${local}`
}
