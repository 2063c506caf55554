import { describe, expect, it } from 'vitest'
import {
  backupNameProblem, BACKUP_NAME_MAX, bucketsOf, canDeleteEntries, entryPath, entryPreview, entryText, figures, formatBytes, healthOf, parseBackups, parseEntries,
  restoreOutcome, type Entry,
} from './model'

describe('backupNameProblem', () => {
  it.each([
    ['', ''],
    ['weekly', ''],
    ['x.zip', ''],
    ['my auto_x', ''],
    ['a/b', ''],
    ['Auto_Test', 'operations.server.reservedPrefix'],
    ['AUTO_', 'operations.server.reservedPrefix'],
    ['dir/auto_x', 'operations.server.reservedPrefix'],
    [' lead', 'operations.backups.nameSpaces'],
    ['trail ', 'operations.backups.nameSpaces'],
    ['a/', 'operations.server.invalidBackupName'],
    ['a:b', 'operations.backups.nameCharacters'],
    ['a|b', 'operations.backups.nameCharacters'],
    ['tab\there', 'operations.backups.nameCharacters'],
    ['x'.repeat(BACKUP_NAME_MAX), ''],
    ['x'.repeat(BACKUP_NAME_MAX + 1), 'operations.backups.nameTooLong'],
  ])('%j', (name, want) => {
    expect(backupNameProblem(name)).toBe(want)
  })
})

describe('restoreOutcome', () => {
  it.each([
    { status: 200, body: { status: 'success', message: 'backup was successfully restored and configuration loaded', requireLogout: true }, kind: 'done' },
    { status: 500, body: { status: 'warning', message: 'backup was restored, but failed to open database. Restart the application.' }, kind: 'warning',
      text: 'backup was restored, but failed to open database. Restart the application.' },
    { status: 400, body: { error: 'backup does not contain config.json' }, kind: 'error', text: 'backup does not contain config.json' },
    { status: 404, body: { error: 'backup not found' }, kind: 'error', text: 'backup not found' },
    // a 200 that says no success is no restore
    { status: 200, body: { status: 'error', error: 'x' }, kind: 'error', text: 'x' },
    { status: 502, body: '<html>', kind: 'error', text: 'HTTP 502' },
  ])('$status $kind', ({ status, body, kind, text }) => {
    const out = restoreOutcome(status, body)
    expect(out.kind).toBe(kind)
    if (text !== undefined) expect(out.text).toBe(text)
  })
})

describe('parseBackups', () => {
  it('keeps the rows and the folder', () => {
    const got = parseBackups({ status: 'success', backups: [{ filename: 'a.zip', size: 10, created: '2026-01-02T03:04:05+01:00', isAutomatic: false }, { size: 1 }], directory: '/d/backup' })
    expect(got).toEqual({ backups: [{ filename: 'a.zip', size: 10, created: '2026-01-02T03:04:05+01:00', isAutomatic: false }], directory: '/d/backup' })
  })
  it.each([null, {}, { backups: null }, 'x'])('an empty or odd reply is an empty list: %j', (body) => {
    expect(parseBackups(body).backups).toEqual([])
  })
})

describe('formatBytes', () => {
  it.each([
    [0, '0 B'], [1023, '1023 B'], [1024, '1.0 KiB'], [1536, '1.5 KiB'], [5 * 1024 * 1024, '5.0 MiB'], [3 * 1024 ** 3, '3.0 GiB'], [-1, ''], [NaN, ''],
  ])('%d', (n, want) => {
    expect(formatBytes(n)).toBe(want)
  })
})

describe('database browser', () => {
  it('lists the buckets of the report by name with their key counts', () => {
    expect(bucketsOf({ database: { available: true, buckets: { templates: { keyCount: 3 }, devices: { keyCount: 0 }, Z: {} } } })).toEqual([
      { name: 'Z', keyCount: 0 }, { name: 'devices', keyCount: 0 }, { name: 'templates', keyCount: 3 },
    ])
    expect(bucketsOf({ database: { available: false } })).toEqual([])
  })

  it('takes a null entry list as empty', () => {
    expect(parseEntries({ status: 'success', bucketName: 'x', entries: null, count: 0 })).toEqual([])
  })

  const json: Entry = { key: 'k', value: { a: [1, 'b'] }, valueType: 'json', size: 13 }
  it.each([
    { e: json, text: '{\n  "a": [\n    1,\n    "b"\n  ]\n}', preview: '{"a":[1,"b"]}' },
    { e: { key: 'k', value: null, valueType: 'json', size: 4 } as Entry, text: 'null', preview: 'null' },
    { e: { key: 'k', value: 'line one\nline two', valueType: 'string', size: 17 } as Entry, text: 'line one\nline two', preview: 'line one line two' },
    { e: { key: 'k', value: 'AAE=', valueType: 'binary', size: 2 } as Entry, text: 'AAE=', preview: 'AAE=' },
  ])('shows a $e.valueType value', ({ e, text, preview }) => {
    expect(entryText(e)).toBe(text)
    expect(entryPreview(e)).toBe(preview)
  })

  it('cuts a long preview by characters', () => {
    expect(entryPreview({ key: 'k', value: 'č'.repeat(10), valueType: 'string', size: 20 }, 4)).toBe('čččč…')
  })

  it.each([
    ['templates', 'a/b', '/api/v1/diagnostics/bucket/templates/entry/a%2Fb'],
    ['templates', '/lead', '/api/v1/diagnostics/bucket/templates/entry/%2Flead'],
    ['my bucket', 'x?y#z%', '/api/v1/diagnostics/bucket/my%20bucket/entry/x%3Fy%23z%25'],
  ])('deletes %s / %s at its path', (bucket, key, want) => {
    expect(entryPath(bucket, key)).toBe(want)
  })

  it('offers no deletion of the masked session keys', () => {
    expect(canDeleteEntries('sessions')).toBe(false)
    expect(canDeleteEntries('templates')).toBe(true)
  })
})

describe('report', () => {
  it('reads the health summary', () => {
    expect(healthOf({ healthSummary: { status: 'warning', severity: 'warning', message: 'm', issues: null, warnings: ['w'] } })).toEqual({
      status: 'warning', severity: 'warning', message: 'm', issues: [], warnings: ['w'],
    })
    expect(healthOf({})).toBeNull()
  })

  it('shows the figures a section holds, in order and by kind', () => {
    const got = figures(
      { available: true, path: '/d/system.db', usage: 12.345, cleanup: { lastCleanup: '2026-01-02T03:04:05Z', totalCleaned: 0 }, lastError: '', grpcAddresses: ['a', 'b'], statusCounts: { done: 2 } },
      ['available', 'lastError', 'usage', 'path', 'cleanup.lastCleanup', 'cleanup.totalCleaned', 'cleanup.lastCleanupAgo', 'grpcAddresses', 'statusCounts', 'missing'],
    )
    expect(got).toEqual([
      { key: 'available', kind: 'bool', value: true },
      { key: 'usage', kind: 'percent', value: 12.345 },
      { key: 'path', kind: 'text', value: '/d/system.db' },
      { key: 'cleanup.lastCleanup', kind: 'time', value: '2026-01-02T03:04:05Z' },
      { key: 'cleanup.totalCleaned', kind: 'number', value: 0 },
      { key: 'grpcAddresses', kind: 'text', value: 'a, b' },
      { key: 'statusCounts', kind: 'text', value: 'done: 2' },
    ])
  })
})
