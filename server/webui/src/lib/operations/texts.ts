// The server's texts that the operations pages know, each with the key that
// says it in the page's language. Exact texts go in `exact` (and into the
// area's serverTexts); texts with a value inside them are matched by
// `patterns`, whose groups fill the translation's named parameters.

export const exact: Record<string, string> = {
  // backups
  'failed to load list of backups': 'operations.server.listFailed',
  'invalid request format': 'operations.server.invalidRequest',
  'Invalid backup filename': 'operations.server.invalidBackupName',
  "Backup name cannot start with 'auto_' - this prefix is reserved for automatic backups": 'operations.server.reservedPrefix',
  'failed to find available file name': 'operations.server.noFreeName',
  'failed to create backup file': 'operations.server.createFailed',
  'failed to add configuration file to backup': 'operations.server.addConfigFailed',
  'failed to add database to backup': 'operations.server.addDatabaseFailed',
  'failed to complete backup': 'operations.server.completeFailed',
  'failed to get backup information': 'operations.server.infoFailed',
  'file name is required': 'operations.server.nameRequired',
  'Invalid filename': 'operations.server.invalidFilename',
  'can only delete ZIP files': 'operations.server.onlyZip',
  'can only download ZIP files': 'operations.server.onlyZip',
  'can only restore ZIP files': 'operations.server.onlyZip',
  'backup not found': 'operations.server.backupNotFound',
  'failed to delete backup': 'operations.server.deleteFailed',
  'backup was deleted': 'operations.server.deleted',
  // restore
  'failed to open backup': 'operations.server.openFailed',
  'failed to create temporary directory': 'operations.server.tempFailed',
  'backup does not contain config.json': 'operations.server.noConfig',
  'backup does not contain system.db': 'operations.server.noDatabase',
  'failed to back up current files': 'operations.server.setAsideFailed',
  'failed to restore configuration': 'operations.server.placeConfigFailed',
  'failed to restore database': 'operations.server.placeDatabaseFailed',
  'backup was restored, but failed to load configuration. Restart the application.': 'operations.server.loadFailed',
  'backup was restored, but failed to open database. Restart the application.': 'operations.server.reopenFailed',
  'backup was successfully restored and configuration loaded': 'operations.server.restored',
  // database browser
  'Database not available': 'operations.server.databaseUnavailable',
  'Entry was successfully deleted': 'operations.server.entryDeleted',
  // health summary
  'System database not available': 'operations.health.text.databaseUnavailable',
  'GRPC TLS not active - unsecured communication': 'operations.health.text.noTls',
  'Cannot verify server time': 'operations.health.text.noWorldTime',
  'Cannot determine time difference': 'operations.health.text.noTimeDiff',
  'All systems functioning properly': 'operations.health.text.allOk',
}

interface Pattern {
  re: RegExp
  key: string
  names: string[]
}

export const patterns: Pattern[] = [
  { re: /^file (.+) exceeds maximum allowed size$/, key: 'operations.server.tooLarge', names: ['file'] },
  { re: /^failed to open file (.+) in backup$/, key: 'operations.server.entryOpenFailed', names: ['file'] },
  { re: /^failed to create temporary file (.+)$/, key: 'operations.server.tempFileFailed', names: ['file'] },
  { re: /^failed to extract file (.+)$/, key: 'operations.server.extractFailed', names: ['file'] },
  { re: /^bucket '(.*)' not found$/, key: 'operations.server.bucketNotFound', names: ['bucket'] },
  { re: /^High CPU usage: (-?[\d.]+)%$/, key: 'operations.health.text.highCpu', names: ['value'] },
  { re: /^High CPU usage: (-?[\d.]+)% \(more than 80%\)$/, key: 'operations.health.text.highCpuLimit', names: ['value'] },
  { re: /^Low available memory: (-?[\d.]+)% \(less than 10%\)$/, key: 'operations.health.text.lowMemoryLimit', names: ['value'] },
  { re: /^Critically low available RAM: (-?[\d.]+)% used$/, key: 'operations.health.text.criticalRam', names: ['value'] },
  { re: /^Low available RAM: (-?[\d.]+)% used$/, key: 'operations.health.text.lowRam', names: ['value'] },
  { re: /^System database is large: (.+)$/, key: 'operations.health.text.largeDatabase', names: ['size'] },
  { re: /^High number of concurrent tasks: (\d+) \(possible memory leak\)$/, key: 'operations.health.text.manyTasks', names: ['count'] },
  { re: /^Large server time deviation: (.+)$/, key: 'operations.health.text.timeDeviation', names: ['diff'] },
  { re: /^Server time not synchronized: (.+)$/, key: 'operations.health.text.timeNotSynced', names: ['diff'] },
  { re: /^TLS signer for group '(.*)': (.+)$/s, key: 'operations.health.text.signer', names: ['group', 'status'] },
  { re: /^Certificate for group '(.*)' has expired$/s, key: 'operations.health.text.certExpired', names: ['group'] },
  { re: /^Certificate for group '(.*)' expires in (-?\d+) days$/s, key: 'operations.health.text.certExpires', names: ['group', 'days'] },
  { re: /^Found (\d+) issues$/, key: 'operations.health.text.issues', names: ['count'] },
  { re: /^Found (\d+) warnings$/, key: 'operations.health.text.warnings', names: ['count'] },
]

const SIGNER: Record<string, string> = {
  disabled: 'disabled',
  'not configured': 'notConfigured',
  'certificate not found': 'notFound',
  'error: no private key': 'noKey',
  'not yet valid': 'notYetValid',
  expired: 'expired',
  ok: 'ok',
}

// A group signer's state in the page's language; the error detail of a
// certificate that cannot be read stays as the server wrote it.
export function signerStatus(t: (key: string, params?: Record<string, string>) => string, status: string): string {
  const k = SIGNER[status]
  if (k) return t(`operations.diagnostics.signer.${k}`)
  for (const [prefix, key] of [['decode error: ', 'decode'], ['parse error: ', 'parse']]) {
    if (status.startsWith(prefix)) return t(`operations.diagnostics.signer.${key}`, { detail: status.slice(prefix.length) })
  }
  return status
}

export interface Known {
  key: string
  params: Record<string, string>
}

// The translation of one server text, or null for a text the pages do not know.
export function known(text: string): Known | null {
  const key = exact[text]
  if (key) return { key, params: {} }
  for (const p of patterns) {
    const m = p.re.exec(text)
    if (m) return { key: p.key, params: Object.fromEntries(p.names.map((n, i) => [n, m[i + 1]])) }
  }
  return null
}

// The text in the page's language; an unknown text stays as the server sent it.
export function say(t: (key: string, params?: Record<string, string>) => string, text: string): string {
  const k = known(text)
  if (!k) return text
  if (k.key === 'operations.health.text.signer') k.params.status = signerStatus(t, k.params.status)
  return t(k.key, k.params)
}
