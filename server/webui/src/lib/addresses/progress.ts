// The address sources as the pages show them: the progress stream's events
// turned into a stage, a count and a speed, the sources' state and the
// search form's parameters.

export interface ProgressInfo {
  sourceId: string
  operation: string
  percent: number
  message: string
  startedAt: string
  done: boolean
  error?: string
}

export type Progress = Record<string, ProgressInfo>

// One event of the stream: a JSON object of source id -> entry. Anything
// else (a broken event) reads as null, so that the page keeps what it had.
export function parseProgressEvent(data: string): Progress | null {
  let v: unknown
  try {
    v = JSON.parse(data)
  } catch {
    return null
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null
  const out: Progress = {}
  for (const [id, e] of Object.entries(v as Record<string, unknown>)) {
    if (!e || typeof e !== 'object') continue
    const p = e as Record<string, unknown>
    out[id] = {
      sourceId: typeof p.sourceId === 'string' ? p.sourceId : id,
      operation: typeof p.operation === 'string' ? p.operation : '',
      percent: typeof p.percent === 'number' ? Math.max(0, Math.min(100, p.percent)) : 0,
      message: typeof p.message === 'string' ? p.message : '',
      startedAt: typeof p.startedAt === 'string' ? p.startedAt : '',
      done: p.done === true,
      ...(typeof p.error === 'string' && p.error !== '' ? { error: p.error } : {}),
    }
  }
  return out
}

export type Stage = 'starting' | 'download' | 'import' | 'done' | 'failed'

const downloadPrefix = 'Stahování: '
const importPrefix = 'Import: '

export function stageOf(p: ProgressInfo): Stage {
  if (p.done) return p.error ? 'failed' : 'done'
  if (p.message.startsWith(downloadPrefix)) return 'download'
  if (p.message.startsWith(importPrefix)) return 'import'
  return 'starting'
}

// The amount a message tells: megabytes received while downloading
// ("12 MB / 40 MB", "12 MB"), addresses while importing ("1200 adres z
// 1300 řádků", "Import dokončen: 1200 adres", "Finalizace 1200 adres...").
export function countOf(stage: Stage, message: string): number | undefined {
  const re = stage === 'download' ? /(\d+) MB/ : stage === 'import' ? /(\d+) adres/ : null
  const m = re?.exec(message)
  return m ? Number(m[1]) : undefined
}

// The message without its stage prefix.
export function stageText(p: ProgressInfo): string {
  for (const prefix of [downloadPrefix, importPrefix]) if (p.message.startsWith(prefix)) return p.message.slice(prefix.length)
  return p.message
}

// What the page keeps of one source's progress between events: where the
// current stage began (for the speed) and the last amount told.
export interface Sample {
  stage: Stage
  count: number
  at: number // ms
  last: number
}

export interface ProgressView {
  stage: Stage
  percent: number
  text: string
  count?: number
  unit?: 'MB' | 'addresses'
  // Units per second since the first sample of this stage; undefined until
  // two samples of the stage lie half a second apart.
  speed?: number
  // The sample to keep for the next event.
  sample?: Sample
}

export function progressView(p: ProgressInfo, first: Sample | undefined, now: number): ProgressView {
  const stage = stageOf(p)
  const count = countOf(stage, p.message)
  const view: ProgressView = { stage, percent: p.percent, text: stageText(p) }
  if (count === undefined) {
    // The end says no amount: the import's last one stands.
    if (stage === 'done' && first?.stage === 'import') return { ...view, count: first.last, unit: 'addresses', sample: first }
    return { ...view, sample: first?.stage === stage ? first : undefined }
  }
  view.count = count
  view.unit = stage === 'download' ? 'MB' : 'addresses'
  if (first && first.stage === stage && now > first.at && count >= first.count) {
    const secs = (now - first.at) / 1000
    if (secs >= 0.5) view.speed = (count - first.count) / secs
    view.sample = { ...first, last: count }
  } else {
    view.sample = { stage, count, at: now, last: count }
  }
  return view
}

export interface SourceStatus {
  id: string
  name: string
  country: string
  description: string
  recordCount: number
  lastImport: string
  lastImportStatus: string
  lastError?: string
  databaseSize: number
  sourceVersion?: string
  sourceDate: string
  autoUpdateEnabled: boolean
  autoUpdateInterval: number
  nextUpdate: string
  downloading: boolean
  importing: boolean
}

export type SourceState = 'running' | 'downloading' | 'importing' | 'failed' | 'imported' | 'empty'

// A zero time of the server ("0001-01-01T00:00:00Z") is no time.
export function isTime(text: string | undefined): boolean {
  return !!text && !text.startsWith('0001-01-01') && !Number.isNaN(new Date(text).getTime())
}

export function sourceState(s: SourceStatus, p?: ProgressInfo): SourceState {
  if (p && !p.done) return 'running'
  if (s.downloading) return 'downloading'
  if (s.importing) return 'importing'
  if (s.lastError) return 'failed'
  if (s.recordCount > 0 || s.lastImportStatus === 'success') return 'imported'
  return 'empty'
}

export interface SearchForm {
  q: string
  source: string
  limit: number
  smart: boolean
  country: string
}

// The search route's query parameters; an empty text asks nothing.
export function searchParams(f: SearchForm): Record<string, string> | null {
  const q = f.q.trim()
  if (q === '') return null
  const out: Record<string, string> = { q, limit: String(Math.min(100, Math.max(1, Math.trunc(f.limit) || 20))) }
  if (f.source) out.source = f.source
  if (f.country.trim()) out.country = f.country.trim()
  if (!f.smart) out.smart = 'false'
  return out
}

export interface AddressRecord {
  id: number
  region: string
  district: string
  municipality: string
  municipalPart: string
  street: string
  houseNumber: string
  orientationNum: string
  postalCode: string
  sourceId: string
  importedAt: string
}

export interface SearchResult {
  Address: AddressRecord
  Source: string
  Score: number
  MatchType: string
}

// One result as a table row: the address in one line, flat keys to sort and
// filter by.
export interface ResultRow {
  key: string
  address: string
  street: string
  municipality: string
  postalCode: string
  region: string
  source: string
  score: number
  matchType: string
}

export function addressLine(a: AddressRecord): string {
  const number = [a.houseNumber, a.orientationNum].filter(Boolean).join('/')
  const street = [a.street || a.municipalPart, number].filter(Boolean).join(' ')
  const town = [a.postalCode, a.municipality].filter(Boolean).join(' ')
  const part = a.municipalPart && a.municipalPart !== a.municipality && a.street ? a.municipalPart : ''
  return [street, part, town].filter(Boolean).join(', ')
}

export function resultRows(results: unknown): ResultRow[] {
  if (!Array.isArray(results)) return []
  return results
    .filter((r) => r && typeof r === 'object' && r.Address && typeof r.Address === 'object')
    .map((r: SearchResult, i) => ({
      key: `${r.Source}:${r.Address.id ?? i}:${i}`,
      address: addressLine(r.Address),
      street: r.Address.street ?? '',
      municipality: r.Address.municipality ?? '',
      postalCode: r.Address.postalCode ?? '',
      region: r.Address.region ?? '',
      source: String(r.Source ?? ''),
      score: typeof r.Score === 'number' ? r.Score : 0,
      matchType: String(r.MatchType ?? ''),
    }))
}
