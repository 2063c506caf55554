// The operations pages' reading of the server's replies and their checks of
// what the administrator types.

export interface Backup {
  filename: string
  size: number
  created: string
  isAutomatic: boolean
}

export interface BackupList {
  backups: Backup[]
  directory: string
}

export function parseBackups(body: unknown): BackupList {
  const b = (body ?? {}) as { backups?: unknown; directory?: unknown }
  const rows = Array.isArray(b.backups) ? (b.backups as Backup[]) : []
  return {
    backups: rows.filter((r) => r && typeof r.filename === 'string').map((r) => ({ ...r, created: r.created ?? '', size: Number(r.size) || 0, isAutomatic: !!r.isAutomatic })),
    directory: typeof b.directory === 'string' ? b.directory : '',
  }
}

// The longest name the form takes: the server keeps names of up to 255
// characters and appends ".zip", and the file system takes no longer file name.
export const BACKUP_NAME_MAX = 251

// What is wrong with a backup name before it is sent (a translation key), or ''.
// The server checks the name again; an empty name lets it pick one.
export function backupNameProblem(name: string): string {
  if (name === '') return ''
  if ([...name].length > BACKUP_NAME_MAX) return 'operations.backups.nameTooLong'
  const last = name.split(/[/\\]/).pop() ?? ''
  if (last === '') return 'operations.server.invalidBackupName'
  if (last.trim() !== last) return 'operations.backups.nameSpaces'
  if (/[<>:"|?*\u0000-\u001f\u007f]/.test(last)) return 'operations.backups.nameCharacters'
  if (last.toLowerCase().startsWith('auto_')) return 'operations.server.reservedPrefix'
  return ''
}

export type RestoreOutcome = { kind: 'done'; text: string } | { kind: 'warning'; text: string } | { kind: 'error'; text: string }

// A restore's reply: done (the sessions are gone: log in again), a warning
// (the files were swapped but the server must be restarted) or a refusal.
export function restoreOutcome(status: number, body: unknown): RestoreOutcome {
  const b = (body ?? {}) as { status?: unknown; message?: unknown; error?: unknown; requireLogout?: unknown }
  const text = typeof b.message === 'string' && b.message ? b.message : typeof b.error === 'string' ? b.error : ''
  if (status >= 200 && status < 300 && b.status === 'success') return { kind: 'done', text }
  if (b.status === 'warning') return { kind: 'warning', text }
  return { kind: 'error', text: text || `HTTP ${status}` }
}

export function formatBytes(n: number): string {
  if (!Number.isFinite(n) || n < 0) return ''
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB']
  let v = n
  let i = 0
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024
    i++
  }
  return i === 0 ? `${n} B` : `${v.toFixed(1)} ${units[i]}`
}

export interface BucketInfo {
  name: string
  keyCount: number
}

// The top-level buckets of the diagnostics report's database section, by name.
export function bucketsOf(report: unknown): BucketInfo[] {
  const db = ((report ?? {}) as { database?: { buckets?: Record<string, { keyCount?: number }> } }).database
  const buckets = db?.buckets && typeof db.buckets === 'object' ? db.buckets : {}
  return Object.entries(buckets)
    .map(([name, s]) => ({ name, keyCount: Number(s?.keyCount) || 0 }))
    .sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0))
}

export interface Entry {
  key: string
  value: unknown
  valueType: 'json' | 'string' | 'binary'
  size: number
}

export function parseEntries(body: unknown): Entry[] {
  const e = ((body ?? {}) as { entries?: unknown }).entries
  return Array.isArray(e) ? (e as Entry[]) : []
}

// An entry's value as shown: JSON laid out, text and Base64 as they are.
export function entryText(e: Entry): string {
  if (e.valueType === 'json') return JSON.stringify(e.value, null, 2) ?? 'null'
  return typeof e.value === 'string' ? e.value : String(e.value ?? '')
}

// The first line of the value, cut to `max` characters.
export function entryPreview(e: Entry, max = 120): string {
  const one = e.valueType === 'json' ? JSON.stringify(e.value) ?? 'null' : entryText(e).replace(/\s+/g, ' ')
  const chars = [...one]
  return chars.length > max ? `${chars.slice(0, max).join('')}…` : one
}

// The session bucket lists its keys masked: a deletion by the shown key
// would remove nothing and still be answered as done.
export function canDeleteEntries(bucket: string): boolean {
  return bucket !== 'sessions'
}

export function entryPath(bucket: string, key: string): string {
  return `/api/v1/diagnostics/bucket/${encodeURIComponent(bucket)}/entry/${encodeURIComponent(key)}`
}

export interface Health {
  status: string
  severity: string
  message: string
  issues: string[]
  warnings: string[]
}

export function healthOf(report: unknown): Health | null {
  const h = ((report ?? {}) as { healthSummary?: Partial<Health> }).healthSummary
  if (!h || typeof h !== 'object') return null
  return {
    status: String(h.status ?? ''),
    severity: String(h.severity ?? ''),
    message: String(h.message ?? ''),
    issues: Array.isArray(h.issues) ? h.issues.map(String) : [],
    warnings: Array.isArray(h.warnings) ? h.warnings.map(String) : [],
  }
}

// The figures each section of the report shows, in this order; a dotted
// key reads inside a nested object. Keys a section lacks are left out.
export const SECTION_FIELDS: Record<string, string[]> = {
  application: ['name', 'version', 'uptime', 'startTime', 'taskCount', 'timezone', 'currentTime', 'worldTime', 'worldTimeError', 'timeDiff', 'timeDiffError'],
  database: ['available', 'path', 'lastError', 'lastAttempt', 'lastAttemptAgo', 'fileSizeFormatted', 'txCount', 'openTxCount', 'pageCount', 'pageAlloc', 'freePageCount', 'pendingPageCount'],
  config: ['grpcAddresses', 'grpcPort', 'grpcCerts', 'grpcTLSVersions', 'grpcTLSActive', 'groups'],
  network: ['activeListeners', 'listenerCount', 'listenerUptime', 'listenerStartTime', 'activeConnections', 'totalRequests', 'totalHTTPRequests', 'totalGRPCRequests',
    'requestsPerSecond', 'totalBytesReceived', 'totalBytesSent'],
  memory: ['lowMemoryMessage', 'alloc', 'totalAlloc', 'sys', 'numGC', 'heapAlloc', 'heapSys', 'heapIdle', 'heapInuse', 'rss', 'vms', 'data', 'stack', 'locked', 'swap',
    'percentOfTotal', 'systemTotal', 'systemAvailable', 'systemUsed', 'systemFree', 'systemUsedPercent'],
  cpu: ['highCPUMessage', 'numCPU', 'usage', 'processPercent', 'processPercentRaw', 'cpuTimes.user', 'cpuTimes.system', 'cpuTimes.total', 'numThreads', 'processTaskCount'],
  transactions: ['totalCount', 'specimenCount', 'statusCounts', 'oldestCreatedAt', 'oldestCreatedAge', 'newestCreatedAt', 'oldestLastUsage', 'oldestLastUsageAge',
    'newestLastUsage', 'cleanup.lastCleanup', 'cleanup.lastCleanupAgo', 'cleanup.lastCleanupCount', 'cleanup.totalCleaned'],
}

export type Figure = { key: string; kind: 'bool' | 'time' | 'percent' | 'number' | 'text'; value: unknown }

const TIME_KEYS = /(Time|At|Attempt|Usage|lastCleanup)$/
const PERCENT_KEYS = new Set(['usage', 'systemUsedPercent', 'processPercent', 'processPercentRaw'])

// The figures of one section that the section holds, each with how it is shown.
export function figures(section: unknown, keys: string[]): Figure[] {
  if (!section || typeof section !== 'object') return []
  const out: Figure[] = []
  for (const key of keys) {
    let v: unknown = section
    for (const part of key.split('.')) v = v && typeof v === 'object' ? (v as Record<string, unknown>)[part] : undefined
    if (v === undefined || v === null || v === '') continue
    const last = key.split('.').pop() ?? key
    if (typeof v === 'boolean') out.push({ key, kind: 'bool', value: v })
    else if (typeof v === 'number') out.push({ key, kind: PERCENT_KEYS.has(last) ? 'percent' : 'number', value: v })
    else if (typeof v === 'string' && TIME_KEYS.test(last) && /^\d{4}-\d\d-\d\dT/.test(v)) out.push({ key, kind: 'time', value: v })
    else if (Array.isArray(v)) out.push({ key, kind: 'text', value: v.join(', ') })
    else if (typeof v === 'object') out.push({ key, kind: 'text', value: Object.entries(v as Record<string, unknown>).map(([k, n]) => `${k}: ${n}`).join(', ') })
    else out.push({ key, kind: 'text', value: String(v) })
  }
  return out
}
