// The maintenance pages' logic: crash reports, installers, the update
// check, the log viewer and the metrics charts.

// A number of bytes as people read it, in the page's language.
export function byteSize(n: number, locale: string): string {
  if (!Number.isFinite(n) || n < 0) return ''
  const units = ['B', 'KB', 'MB', 'GB', 'TB']
  let v = n
  let u = 0
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024
    u++
  }
  const digits = u === 0 ? 0 : v < 10 ? 1 : 0
  return `${new Intl.NumberFormat(locale, { maximumFractionDigits: digits, minimumFractionDigits: digits }).format(v)} ${units[u]}`
}

// --- Crash reports -------------------------------------------------------

export interface CrashReport {
  filename: string
  deviceId: string
  timestamp: string
  size: number
  modTime: string
  appType: string
}

export const APP_TYPES = ['SERVER', 'DESKTOP_DRIVER', 'DESKTOP'] as const

// The program a report came from as a translation key; a kind the pages do
// not know keeps its own text.
export function appTypeKey(appType: string): string | null {
  return (APP_TYPES as readonly string[]).includes(appType) ? `maintenance.crash.app.${appType}` : null
}

// The time in a report's name (YYYY-MM-DD_HH-MM-SS, local time) as a date
// text the page can format; anything else is no time.
export function crashTime(stamp: string): string {
  const m = /^(\d{4}-\d{2}-\d{2})_(\d{2})-(\d{2})-(\d{2})$/.exec(stamp)
  return m ? `${m[1]}T${m[2]}:${m[3]}:${m[4]}` : ''
}

// The list reply, whatever the server left out.
export function crashReports(body: unknown): CrashReport[] {
  const list = (body as { reports?: unknown })?.reports
  return Array.isArray(list) ? (list as CrashReport[]) : []
}

// The address of a stored file, its name escaped as one path segment.
export function fileURL(route: string, name: string): string {
  return `${route}/${encodeURIComponent(name)}`
}

// --- Installers ----------------------------------------------------------

export const OSES = ['Windows', 'Linux', 'macOS'] as const
export const STATUSES = ['Release', 'ReleaseCandidate', 'Beta'] as const
// The largest installer the server stores.
export const MAX_INSTALLER = 524288000

export interface Installer {
  filename: string
  version: string
  os: string
  arch?: string
  status: string
  size: number
  checksum?: string
}

export interface InstallerForm {
  file: { name: string; size: number } | null
  version: string
  os: string
  arch: string
  status: string
}

// What the upload form lacks, field by field (translation keys), checked as
// the server checks it so that no doomed upload of a large file is sent.
export function installerErrors(f: InstallerForm): Record<string, string> {
  const e: Record<string, string> = {}
  if (!f.file) e.file = 'maintenance.installers.fileRequired'
  else if (f.file.size < 1) e.file = 'maintenance.installers.fileEmpty'
  else if (f.file.size > MAX_INSTALLER) e.file = 'maintenance.installers.fileTooLarge'
  if (!f.version.trim()) e.version = 'maintenance.installers.versionRequired'
  if (!f.os) e.os = 'maintenance.installers.osRequired'
  else if (!(OSES as readonly string[]).includes(f.os)) e.os = 'maintenance.installers.osInvalid'
  if (f.status && !(STATUSES as readonly string[]).includes(f.status)) e.status = 'maintenance.installers.statusInvalid'
  return e
}

// The form's fields as the upload sends them (the file is added apart).
export function installerFields(f: InstallerForm): [string, string][] {
  const out: [string, string][] = [
    ['version', f.version.trim()],
    ['os', f.os],
  ]
  if (f.arch.trim()) out.push(['arch', f.arch.trim()])
  out.push(['status', f.status || 'Release'])
  return out
}

// The form field a server refusal of the upload belongs to.
export function installerErrorField(text: string): string {
  if (/^file |^Invalid filename/.test(text)) return 'file'
  if (text.startsWith('version ')) return 'version'
  if (/operating system/.test(text)) return 'os'
  if (text.startsWith('invalid status')) return 'status'
  return ''
}

// --- Update check --------------------------------------------------------

export interface UpdateView {
  state: 'disabled' | 'enabled' | 'error'
  channel: string
  // Translation key of the message with its parameters, or the server's
  // own text when the pages do not know it.
  messageKey: string
  messageParams: Record<string, string>
  message: string
  // The feed's members, each as a text.
  fields: [string, string][]
}

export function updateView(body: unknown): UpdateView {
  const b = (body ?? {}) as { status?: string; channel?: string; message?: string; data?: unknown }
  const state = b.status === 'enabled' || b.status === 'disabled' ? b.status : 'error'
  const channel = typeof b.channel === 'string' ? b.channel : ''
  const message = typeof b.message === 'string' ? b.message : ''
  let messageKey = ''
  const messageParams: Record<string, string> = {}
  if (message === 'Automatic updates are disabled') messageKey = 'maintenance.updates.disabled'
  else if (message === 'Failed to fetch update information') messageKey = 'maintenance.updates.fetchFailed'
  else if (message.startsWith('Invalid update channel: ')) {
    messageKey = 'maintenance.updates.invalidChannel'
    messageParams.channel = message.slice('Invalid update channel: '.length)
  }
  const fields: [string, string][] = []
  if (b.data && typeof b.data === 'object' && !Array.isArray(b.data)) {
    for (const [k, v] of Object.entries(b.data as Record<string, unknown>)) fields.push([k, typeof v === 'string' ? v : JSON.stringify(v)])
  }
  return { state, channel, messageKey, messageParams, message, fields }
}

// --- Logs ----------------------------------------------------------------

export const LOG_TYPES = ['application', 'grpc', 'http'] as const
export const LOG_LEVELS = ['error', 'warning', 'info', 'debug'] as const

export interface LogEntry {
  timestamp: string
  level: string
  message: string
  source?: string
  type: string
}

export interface LogQuery {
  type: string
  levels: string[]
  search: string
  limit: number
}

// The query of GET /api/v1/logs: only what narrows the view.
export function logParams(q: LogQuery): Record<string, string> {
  const p: Record<string, string> = { type: q.type }
  if (q.levels.length) p.level = q.levels.join(',')
  if (q.search !== '') p.search = q.search
  if (Number.isInteger(q.limit) && q.limit > 0) p.limit = String(q.limit)
  return p
}

// The colour a level shows in.
export function levelSeverity(level: string): 'danger' | 'warn' | 'info' | 'secondary' {
  switch (level.toLowerCase()) {
    case 'error':
      return 'danger'
    case 'warning':
    case 'warn':
      return 'warn'
    case 'info':
      return 'info'
    default:
      return 'secondary'
  }
}

// Entries of a new reading that the shown list does not hold yet (the
// newest first, as the server sorts them), so that a follow shows what came.
export function newEntries(shown: LogEntry[], fresh: LogEntry[]): number {
  if (!shown.length) return fresh.length
  const top = shown[0]
  const i = fresh.findIndex((e) => e.timestamp === top.timestamp && e.message === top.message && e.level === top.level)
  return i < 0 ? fresh.length : i
}

// --- Metrics -------------------------------------------------------------

export interface CPUPoint {
  timestamp: string
  systemTotal: number
  process: number
}

export interface MemoryPoint {
  timestamp: string
  [key: string]: number | string
}

export const MEMORY_SERIES = ['rss', 'heapInuse', 'heapAlloc', 'sys'] as const

// Columns for a chart: the times in seconds since 1970, then one column
// per figure. Points without a readable time are left out; a null list
// (no collector) is no point.
export function series<P extends { timestamp: string }>(points: P[] | null | undefined, keys: readonly string[]): number[][] {
  const cols: number[][] = [[], ...keys.map(() => [])]
  for (const p of points ?? []) {
    const t = Date.parse(p.timestamp)
    if (Number.isNaN(t)) continue
    cols[0].push(t / 1000)
    keys.forEach((k, i) => {
      const v = Number((p as Record<string, unknown>)[k])
      cols[i + 1].push(Number.isFinite(v) ? v : 0)
    })
  }
  return cols
}

// The newest value of a column, for the figures beside a chart.
export function latest(col: number[] | undefined): number | null {
  return col && col.length ? col[col.length - 1] : null
}
