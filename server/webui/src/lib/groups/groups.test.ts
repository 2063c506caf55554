import { describe, expect, it } from 'vitest'
import {
  SERVER_TEXTS, datasetNameProblem, sayServerText, defaultServerUrl, deviceRows, devicePath, deviceState, fieldError, formFromGroup,
  hotkeyProblem, newDataset, normalizeHotkey, type Device,
} from './groups'
import en from '../../areas/groups.area'

describe('normalizeHotkey', () => {
  it.each([
    [' control + shift + k ', 'Ctrl+Shift+K'],
    ['shift+ctrl+k', 'Ctrl+Shift+K'],
    ['cmd+shift+alt+ctrl+x', 'Ctrl+Alt+Shift+Cmd+X'],
    ['Ctrl+Control+A', 'Ctrl+A'],
    ['Ctrl+A+B', 'Ctrl+B'],
    ['option+command+x', 'Alt+Cmd+X'],
    ['meta+z', 'Cmd+Z'],
    ['f5', 'F5'],
    ['Ctrl+Shift', ''],
    ['Ctrl+A+', ''],
    ['', ''],
  ])('%j reads as %j', (input, want) => expect(normalizeHotkey(input)).toBe(want))
})

describe('hotkeyProblem', () => {
  it.each([
    ['', 'windows', null],
    ['K', 'windows', 'modifier'],
    ['F5', 'windows', 'modifier'],
    ['Ctrl+', 'windows', 'key'],
    ['ctrl+c', 'windows', 'reserved'],
    ['ctrl+c', 'macos', null],
    ['alt+cmd+esc', 'macos', 'reserved'],
    ['ctrl+cmd+q', 'macos', 'reserved'],
    ['Ctrl+Alt+Delete', 'windows', null],
    ['Ctrl+Alt+Del', 'windows', 'reserved'],
    ['Ctrl+Shift+F5', 'windows', null],
    ['Ctrl+F5', 'windows', 'reserved'],
  ] as const)('%j on %s: %s', (text, sys, want) => expect(hotkeyProblem(text, sys)?.problem ?? null).toBe(want))

  it('names the canonical form of a reserved shortcut', () => {
    expect(hotkeyProblem('alt+cmd+esc', 'macos')).toEqual({ problem: 'reserved', canonical: 'Alt+Cmd+ESC' })
  })
})

describe('fieldError', () => {
  it.each([
    ['group name must be 1-40 characters', 'name', 'general', 'groups.err.nameLength', undefined],
    ['a group with this name already exists', 'name', 'general', 'groups.err.nameExists', undefined],
    ['server URL is required', 'serverUrl', 'general', 'groups.err.serverUrl', undefined],
    ["dataset with name 'Pas (CZ)' already exists", 'edokladyDatasets', 'identity', 'groups.err.datasetExists', { name: 'Pas (CZ)' }],
    ['invalid Windows keyboard shortcut: this shortcut (Ctrl+C) is reserved by the system and cannot be overridden', 'desktop.windowsHotkey', 'desktop', 'groups.err.hotkeyReserved', { hotkey: 'Ctrl+C' }],
    ['invalid macOS keyboard shortcut: keyboard shortcut must contain a key', 'desktop.macOsHotkey', 'desktop', 'groups.err.hotkeyKey', undefined],
    ['invalid macOS keyboard shortcut: something new', 'desktop.macOsHotkey', 'desktop', 'groups.err.hotkeyOther', { detail: 'something new' }],
    ['output file path must not end with slash (must be a file, not a directory)', 'dataOutputFile.path', 'outputs', 'groups.err.fileSlash', undefined],
    ['API server port must be in the range 1024-65535', 'dataOutputApiServer.port', 'api', 'groups.err.apiPort', undefined],
    ['delay between attempts must be in the range 1-60 seconds', 'dataOutputApiClient.retryDelay', 'outputs', 'groups.err.clientDelay', undefined],
  ])('%j belongs to %s', (text, field, section, key, params) => {
    expect(fieldError(text)).toEqual({ field, section, key, ...(params ? { params } : {}) })
  })

  it('leaves texts of no field to the form', () => {
    expect(fieldError('failed to save configuration')).toBeNull()
    expect(fieldError('Content-Type must be application/json')).toBeNull()
  })
})

// Every translation key the area names exists in both languages.
function lookup(messages: unknown, key: string) {
  return key.split('.').reduce<unknown>((o, k) => (o && typeof o === 'object' ? (o as Record<string, unknown>)[k] : undefined), messages)
}
describe('texts', () => {
  it.each(['cs', 'en'] as const)('every server text has a %s translation', (lang) => {
    for (const key of Object.values(SERVER_TEXTS)) expect(typeof lookup(en.messages![lang], key), key).toBe('string')
  })
})

describe('sayServerText', () => {
  const t = (k: string) => `«${k}»`
  it.each([
    ['Default group cannot be deleted', 'cs', '«groups.err.defaultDelete» (Default group cannot be deleted)'],
    ['Default group cannot be deleted', 'en', '«groups.err.defaultDelete»'],
    ['something else', 'cs', 'something else'],
  ])('%j in %s', (text, lang, want) => expect(sayServerText(text, t, lang)).toBe(want))
})

describe('the form', () => {
  it('completes the parts the form binds and keeps the rest as it came', () => {
    const f = formFromGroup({ uuid: 'u', name: 'A', unknownKey: { x: 1 }, datasourceCzEdoklady: { datasets: [{ uuid: 'd', name: 'P' }] } })
    expect(f.unknownKey).toEqual({ x: 1 })
    expect(f.dataSourceEnabled).toEqual([])
    expect(f.datasourceMrz.datasets).toEqual([])
    expect(f.datasourceFullpageScanner.acuant).toEqual({})
    expect(f.datasourceCzEdoklady.datasets[0].fields).toEqual({})
  })

  it('gives the choice lists the empty text where the record has none, and keeps a stored choice', () => {
    const f = formFromGroup({ dataOutputFile: { writeMode: 'append' } })
    expect(f.dataOutputFile).toEqual({ templateId: '', writeMode: 'append', photoFormat: '', signatureFormat: '' })
    expect(f.dataOutputApiClient.method).toBe('')
    expect(f.desktop.language).toBe('')
  })

  it('does not change the group it came from', () => {
    const g = { name: 'A' }
    formFromGroup(g).name = 'B'
    expect(g).toEqual({ name: 'A' })
  })

  it('asks new eDoklady datasets for the portrait', () => {
    expect(newDataset('edoklady', 'x').fields).toEqual({ portrait: 1 })
    expect(newDataset('mrz', 'x').fields).toBeUndefined()
  })

  it.each([
    ['', 'required'],
    ['   ', 'required'],
    ['Občanský průkaz (CZ)', null],
    ['ř'.repeat(40), null],
    ['ř'.repeat(41), 'length'],
    ['a/b', 'pattern'],
  ])('dataset name %j: %s', (name, want) => expect(datasetNameProblem(name)).toBe(want))

  it.each([
    [{ hostname: 'srv', port: '8443', protocol: 'https:' }, 'https://srv:8443'],
    [{ hostname: 'srv', port: '', protocol: 'https:' }, 'https://srv:443'],
  ])('the server address of %j', (loc, want) => expect(defaultServerUrl(loc)).toBe(want))
})

const dev = (over: Partial<Device>): Device => ({
  DeviceID: 'PC1', Hostname: 'pc1', Timestamp: '2026-01-01T00:00:00Z', Type: 'DESKTOP', AppName: 'Kestova-Desktop', AppVersion: '1',
  Group: 'g1', IsOnline: false, GRPCDesktopConnected: false, GRPCDriverConnected: false, ...over,
})

describe('devices', () => {
  it.each([
    [{ GRPCDesktopConnected: true }, 'connected'],
    [{ GRPCDriverConnected: true, IsOnline: false }, 'connected'],
    [{ IsOnline: true }, 'online'],
    [{}, 'offline'],
  ])('%j is %s', (over, want) => expect(deviceState(dev(over))).toBe(want))

  it('names the group, lists the peripherals and the desktop\'s transactions', () => {
    const rows = deviceRows(
      [dev({}), dev({ DeviceID: 'PC1:DRIVER', Type: 'DRIVER', ConnectedPeripherals: [{ deviceType: 'MRZ', deviceId: 'q', deviceName: 'Quendra', status: 'connected', firmwareVersion: '3.1' }] }), dev({ Group: 'gone' })],
      [{ uuid: 'g1', name: 'Přepážky' }],
      [{ transactionId: 't1', status: 'pending', deviceId: 'PC1' }],
    )
    expect(rows.map((r) => r.groupName)).toEqual(['Přepážky', 'Přepážky', ''])
    expect(rows[1].peripherals).toBe('Quendra · connected · 3.1')
    expect(rows[0].transactions.map((t) => t.transactionId)).toEqual(['t1'])
    expect(rows[1].transactions).toEqual([])
  })

  it.each([
    ['PC1', '/api/v1/devices/PC1'],
    ['PC1:DRIVER', '/api/v1/devices/PC1:DRIVER'],
    ['SRV/CLIENT 7', '/api/v1/devices/SRV/CLIENT%207'],
    ['a?b#c', '/api/v1/devices/a%3Fb%23c'],
  ])('the path of %j', (id, want) => expect(devicePath(id)).toBe(want))
})
