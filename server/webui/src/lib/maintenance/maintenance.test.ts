import { describe, expect, it } from 'vitest'
import {
  appTypeKey, byteSize, crashReports, crashTime, fileURL, installerErrorField, installerErrors, installerFields,
  latest, levelSeverity, logParams, MAX_INSTALLER, newEntries, series, updateView, type InstallerForm, type LogEntry,
} from './maintenance'

describe('byteSize', () => {
  it.each([
    [0, 'en', '0 B'],
    [1023, 'en', '1,023 B'],
    [1536, 'en', '1.5 KB'],
    [1536, 'cs', '1,5 KB'],
    [10 * 1024 * 1024, 'en', '10 MB'],
    [MAX_INSTALLER, 'en', '500 MB'],
    [-1, 'en', ''],
    [Number.NaN, 'en', ''],
  ])('%s bytes in %s', (n, locale, want) => {
    expect(byteSize(n, locale).replace(/\u00a0/g, ' ')).toBe(want)
  })
})

describe('crash reports', () => {
  it.each([
    ['SERVER', 'maintenance.crash.app.SERVER'],
    ['DESKTOP_DRIVER', 'maintenance.crash.app.DESKTOP_DRIVER'],
    ['DESKTOP', 'maintenance.crash.app.DESKTOP'],
    ['PRINTER', null],
    ['', null],
  ])('app type %s', (kind, want) => {
    expect(appTypeKey(kind)).toBe(want)
  })

  it.each([
    ['2025-03-01_14-05-09', '2025-03-01T14:05:09'],
    ['', ''],
    ['2025-03-01 14:05:09', ''],
    ['2025-03-01_14-05-09_x', ''],
  ])('time in the name %j', (stamp, want) => {
    expect(crashTime(stamp)).toBe(want)
  })

  it.each([
    [{ status: 'success', reports: [{ filename: 'a.zip' }], count: 1 }, 1],
    [{ status: 'success', reports: [], count: 0 }, 0],
    [{ status: 'success' }, 0],
    [null, 0],
    ['<html>', 0],
  ])('list reply %j', (body, n) => {
    expect(crashReports(body)).toHaveLength(n)
  })

  it('escapes a name as one path segment', () => {
    expect(fileURL('/api/v1/crash-reports/download', 'a b#?/x.zip')).toBe('/api/v1/crash-reports/download/a%20b%23%3F%2Fx.zip')
  })
})

describe('installer form', () => {
  const ok: InstallerForm = { file: { name: 'setup.exe', size: 10 }, version: '1.2.0', os: 'Windows', arch: '', status: '' }
  it.each([
    ['complete', {}, {}],
    ['no file', { file: null }, { file: 'maintenance.installers.fileRequired' }],
    ['empty file', { file: { name: 'a', size: 0 } }, { file: 'maintenance.installers.fileEmpty' }],
    ['largest file', { file: { name: 'a', size: MAX_INSTALLER } }, {}],
    ['one byte too large', { file: { name: 'a', size: MAX_INSTALLER + 1 } }, { file: 'maintenance.installers.fileTooLarge' }],
    ['blank version', { version: '  ' }, { version: 'maintenance.installers.versionRequired' }],
    ['no os', { os: '' }, { os: 'maintenance.installers.osRequired' }],
    ['os in other case', { os: 'windows' }, { os: 'maintenance.installers.osInvalid' }],
    ['unknown status', { status: 'RC' }, { status: 'maintenance.installers.statusInvalid' }],
    ['empty form', { file: null, version: '', os: '' }, {
      file: 'maintenance.installers.fileRequired', version: 'maintenance.installers.versionRequired', os: 'maintenance.installers.osRequired',
    }],
  ])('%s', (_, change, want) => {
    expect(installerErrors({ ...ok, ...change } as InstallerForm)).toEqual(want)
  })

  it.each([
    [{}, [['version', '1.2.0'], ['os', 'Windows'], ['status', 'Release']]],
    [{ version: ' 2.0 ', arch: ' x64 ', status: 'Beta' }, [['version', '2.0'], ['os', 'Windows'], ['arch', 'x64'], ['status', 'Beta']]],
  ])('fields of %j', (change, want) => {
    expect(installerFields({ ...ok, ...change })).toEqual(want)
  })

  it.each([
    ['file is required', 'file'],
    ['file is empty', 'file'],
    ['file is too large (max 500 MB)', 'file'],
    ['Invalid filename', 'file'],
    ['version is required', 'version'],
    ['operating system is required', 'os'],
    ['invalid operating system (must be Windows, Linux or macOS)', 'os'],
    ['invalid status (must be Release, ReleaseCandidate or Beta)', 'status'],
    ['failed to save index', ''],
  ])('refusal %j belongs to %j', (text, field) => {
    expect(installerErrorField(text)).toBe(field)
  })
})

describe('update check', () => {
  it.each([
    [{ status: 'disabled', channel: '', message: 'Automatic updates are disabled' }, 'disabled', 'maintenance.updates.disabled', {}],
    [{ status: 'error', channel: 'RC', message: 'Invalid update channel: RC' }, 'error', 'maintenance.updates.invalidChannel', { channel: 'RC' }],
    [{ status: 'error', channel: 'beta', message: 'Failed to fetch update information' }, 'error', 'maintenance.updates.fetchFailed', {}],
    [{ status: 'error', channel: 'beta', message: 'Something new' }, 'error', '', {}],
    [{ status: 'enabled', channel: 'release' }, 'enabled', '', {}],
    [{ status: 'weird' }, 'error', '', {}],
    [null, 'error', '', {}],
  ])('%j', (body, state, key, params) => {
    const v = updateView(body)
    expect([v.state, v.messageKey, v.messageParams]).toEqual([state, key, params])
  })

  it('shows the feed members, nested ones as JSON', () => {
    const v = updateView({ status: 'enabled', channel: 'release', data: { version: '2.1.0', size: 12, files: [{ os: 'Windows' }] } })
    expect(v.fields).toEqual([['version', '2.1.0'], ['size', '12'], ['files', '[{"os":"Windows"}]']])
    expect(updateView({ status: 'enabled', data: [1, 2] }).fields).toEqual([])
  })
})

describe('logs', () => {
  it.each([
    [{ type: 'application', levels: [], search: '', limit: 1000 }, { type: 'application', limit: '1000' }],
    [{ type: 'http', levels: ['error', 'warning'], search: 'Fail', limit: 0 }, { type: 'http', level: 'error,warning', search: 'Fail' }],
    [{ type: 'grpc', levels: [], search: ' ', limit: 1.5 }, { type: 'grpc', search: ' ' }],
  ])('query of %j', (q, want) => {
    expect(logParams(q)).toEqual(want)
  })

  it.each([
    ['error', 'danger'],
    ['WARNING', 'warn'],
    ['warn', 'warn'],
    ['info', 'info'],
    ['debug', 'secondary'],
    ['trace', 'secondary'],
  ])('level %s', (level, want) => {
    expect(levelSeverity(level)).toBe(want)
  })

  const e = (timestamp: string, message: string): LogEntry => ({ timestamp, level: 'info', message, type: 'application' })
  it.each([
    ['nothing shown', [], [e('2', 'b'), e('1', 'a')], 2],
    ['nothing new', [e('2', 'b'), e('1', 'a')], [e('2', 'b'), e('1', 'a')], 0],
    ['two new', [e('2', 'b')], [e('4', 'd'), e('3', 'c'), e('2', 'b')], 2],
    ['same second, new text', [e('2', 'b')], [e('2', 'c'), e('2', 'b')], 1],
    ['shown top gone (rotated)', [e('2', 'b')], [e('5', 'x')], 1],
  ])('new lines: %s', (_, shown, fresh, n) => {
    expect(newEntries(shown, fresh)).toBe(n)
  })
})

describe('metrics series', () => {
  it('makes columns of time and figures, leaving out unreadable points', () => {
    const cols = series(
      [
        { timestamp: '2026-01-01T10:00:00+01:00', systemTotal: 12.5, process: 1 },
        { timestamp: 'garbage', systemTotal: 99, process: 99 },
        { timestamp: '2026-01-01T10:01:00.123456789+01:00', systemTotal: Number.NaN, process: 2 },
      ],
      ['systemTotal', 'process'],
    )
    expect(cols).toEqual([[1767258000, 1767258060.123], [12.5, 0], [1, 2]])
    expect(latest(cols[2])).toBe(2)
  })

  it.each([[null], [undefined], [[]]])('no points (%j) gives empty columns', (points) => {
    expect(series(points as never, ['rss'])).toEqual([[], []])
    expect(latest([])).toBeNull()
  })
})
