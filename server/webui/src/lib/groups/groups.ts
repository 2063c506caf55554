// The logic of the group and device pages: the shortcut spelling the server
// compares, where a refusal of a group save belongs in the form, the
// datasets of the form, and the rows of the device list.

// ---- Keyboard shortcuts ----------------------------------------------------

const MODIFIERS: Record<string, string> = {
  ctrl: 'Ctrl', control: 'Ctrl', alt: 'Alt', option: 'Alt', shift: 'Shift', cmd: 'Cmd', command: 'Cmd', meta: 'Cmd',
}
const ORDER = ['Ctrl', 'Alt', 'Shift', 'Cmd']

const RESERVED: Record<'windows' | 'macos', string[]> = {
  windows: [
    'Ctrl+C', 'Ctrl+X', 'Ctrl+V', 'Ctrl+A', 'Ctrl+S', 'Ctrl+O', 'Ctrl+N', 'Ctrl+W', 'Ctrl+Q', 'Ctrl+P', 'Ctrl+Z', 'Ctrl+Y',
    'Ctrl+F', 'Ctrl+H', 'Ctrl+R', 'Ctrl+T', 'Ctrl+Alt+DEL', 'Ctrl+Shift+ESC', 'Alt+F4', 'Alt+TAB', 'Ctrl+ESC',
    'Ctrl+Shift+T', 'Ctrl+Shift+N', 'Ctrl+TAB', 'Ctrl+Shift+TAB', 'F5', 'Ctrl+F5', 'F11', 'F12',
  ],
  macos: [
    'Cmd+C', 'Cmd+X', 'Cmd+V', 'Cmd+A', 'Cmd+S', 'Cmd+O', 'Cmd+N', 'Cmd+W', 'Cmd+Q', 'Cmd+P', 'Cmd+Z', 'Cmd+Y', 'Cmd+F',
    'Cmd+H', 'Cmd+R', 'Cmd+T', 'Cmd+TAB', 'Cmd+Shift+Q', 'Cmd+Alt+ESC', 'Cmd+Ctrl+Q', 'Cmd+Shift+T', 'Cmd+Shift+N', 'Cmd+Shift+TAB',
  ],
}

function parts(text: string): { mods: string[]; key: string } {
  const seen = new Set<string>()
  let key = ''
  for (const raw of text.split('+')) {
    const p = raw.trim()
    const m = MODIFIERS[p.toLowerCase()]
    if (m) seen.add(m)
    else key = p.toUpperCase()
  }
  return { mods: ORDER.filter((m) => seen.has(m)), key }
}

// The one spelling under which the server compares a shortcut: modifiers
// in the order Ctrl, Alt, Shift, Cmd, then the key in capitals; empty when
// modifiers name no key.
export function normalizeHotkey(text: string): string {
  if (text === '') return ''
  const { mods, key } = parts(text)
  if (!mods.length) return key
  if (!key) return ''
  return [...mods, key].join('+')
}

export type HotkeyProblem = { problem: 'modifier' | 'key' | 'reserved'; canonical: string } | null

// Why the server would refuse the shortcut on that system, or null.
export function hotkeyProblem(text: string, system: 'windows' | 'macos'): HotkeyProblem {
  if (text === '') return null
  const { mods, key } = parts(text)
  const canonical = normalizeHotkey(text)
  if (!mods.length) return { problem: 'modifier', canonical }
  if (!key) return { problem: 'key', canonical }
  if (RESERVED[system].some((r) => normalizeHotkey(r) === canonical)) return { problem: 'reserved', canonical }
  return null
}

// ---- Refusals of a group save ------------------------------------------------

export const MASK = '********'
export const NAME_MAX = 40

export interface FieldError {
  // The form field it belongs to ("name", "desktop.windowsHotkey", ...) and
  // the section that holds it.
  field: string
  section: Section
  key: string
  params?: Record<string, string>
}

export type Section = 'general' | 'sources' | 'mrz' | 'scanner' | 'outputs' | 'api' | 'desktop' | 'identity'

// Texts of the server as they stand, with the field and the translation.
const FIELD_TEXTS: [string, string, Section, string][] = [
  ['group name is required', 'name', 'general', 'groups.err.nameRequired'],
  ['group name must be 1-40 characters', 'name', 'general', 'groups.err.nameLength'],
  ['group name can contain letters (including diacritics), digits, spaces, dashes, underscores, dots, commas and parentheses', 'name', 'general', 'groups.err.namePattern'],
  ['a group with this name already exists', 'name', 'general', 'groups.err.nameExists'],
  ['cannot change the name of the Default group', 'name', 'general', 'groups.err.defaultName'],
  ['server URL is required', 'serverUrl', 'general', 'groups.err.serverUrl'],
  ['dataset name is required', 'edokladyDatasets', 'identity', 'groups.err.datasetRequired'],
  ['dataset name must be 1-40 characters', 'edokladyDatasets', 'identity', 'groups.err.datasetLength'],
  ['dataset name can contain letters (including diacritics), digits, spaces, dashes, underscores, dots, commas and parentheses', 'edokladyDatasets', 'identity', 'groups.err.datasetPattern'],
  ['portrait must be requested (for processing or for processing and storage)', 'edokladyDatasets', 'identity', 'groups.err.portrait'],
  ['output file path is required', 'dataOutputFile.path', 'outputs', 'groups.err.filePath'],
  ['output file path must not end with slash (must be a file, not a directory)', 'dataOutputFile.path', 'outputs', 'groups.err.fileSlash'],
  ['photo path must not end with slash (must be a file, not a directory)', 'dataOutputFile.photoPath', 'outputs', 'groups.err.photoSlash'],
  ['signature path must not end with slash (must be a file, not a directory)', 'dataOutputFile.signaturePath', 'outputs', 'groups.err.signatureSlash'],
  ['invalid photo format (allowed: jpeg, png, gif, bmp, tiff, webp)', 'dataOutputFile.photoFormat', 'outputs', 'groups.err.photoFormat'],
  ['invalid signature format (allowed: jpeg, png, gif, bmp, tiff, webp)', 'dataOutputFile.signatureFormat', 'outputs', 'groups.err.signatureFormat'],
  ['API server port must be in the range 1024-65535', 'dataOutputApiServer.port', 'api', 'groups.err.apiPort'],
  ['Username is required if authentication is required', 'dataOutputApiServer.authUsername', 'api', 'groups.err.apiUser'],
  ['Password is required if authentication is required', 'dataOutputApiServer.authPassword', 'api', 'groups.err.apiPassword'],
  ['Password must be at least 8 characters', 'dataOutputApiServer.authPassword', 'api', 'groups.err.apiPasswordShort'],
  ['API client URL is required', 'dataOutputApiClient.url', 'outputs', 'groups.err.clientUrl'],
  ['invalid API client URL address', 'dataOutputApiClient.url', 'outputs', 'groups.err.clientUrlInvalid'],
  ['HTTP method must be POST, PUT or PATCH', 'dataOutputApiClient.method', 'outputs', 'groups.err.clientMethod'],
  ['timeout must be in the range 1-300 seconds', 'dataOutputApiClient.timeout', 'outputs', 'groups.err.clientTimeout'],
  ['number of retries must be in the range 1-10', 'dataOutputApiClient.retryCount', 'outputs', 'groups.err.clientRetries'],
  ['delay between attempts must be in the range 1-60 seconds', 'dataOutputApiClient.retryDelay', 'outputs', 'groups.err.clientDelay'],
]

const HOTKEY_PREFIXES: [string, string][] = [
  ['invalid Windows keyboard shortcut: ', 'desktop.windowsHotkey'],
  ['invalid macOS keyboard shortcut: ', 'desktop.macOsHotkey'],
]

const RESERVED_TEXT = /^this shortcut \((.*)\) is reserved by the system and cannot be overridden$/
const DATASET_EXISTS = /^dataset with name '(.*)' already exists$/

// Where a refusal of a group save belongs, or null for one that belongs to
// no field (shown as the form's own error).
export function fieldError(message: string): FieldError | null {
  for (const [text, field, section, key] of FIELD_TEXTS) if (message === text) return { field, section, key }
  const exists = DATASET_EXISTS.exec(message)
  if (exists) return { field: 'edokladyDatasets', section: 'identity', key: 'groups.err.datasetExists', params: { name: exists[1] } }
  for (const [prefix, field] of HOTKEY_PREFIXES) {
    if (!message.startsWith(prefix)) continue
    const inner = message.slice(prefix.length)
    const reserved = RESERVED_TEXT.exec(inner)
    if (reserved) return { field, section: 'desktop', key: 'groups.err.hotkeyReserved', params: { hotkey: reserved[1] } }
    if (inner === 'keyboard shortcut must contain at least one modifier (Ctrl, Alt, Shift, Cmd)') return { field, section: 'desktop', key: 'groups.err.hotkeyModifier' }
    if (inner === 'keyboard shortcut must contain a key') return { field, section: 'desktop', key: 'groups.err.hotkeyKey' }
    return { field, section: 'desktop', key: 'groups.err.hotkeyOther', params: { detail: inner } }
  }
  return null
}

// The server texts of the area (whole texts) and their translations, for
// the client's error texts.
export const SERVER_TEXTS: Record<string, string> = {
  ...Object.fromEntries(FIELD_TEXTS.map(([text, , , key]) => [text, key])),
  'Default group cannot be deleted': 'groups.err.defaultDelete',
  'group not found': 'groups.err.notFound',
  'Group not found': 'groups.err.notFound',
  'failed to save configuration': 'groups.err.saveFailed',
  'group has been deleted': 'groups.deleted',
  'Device updated successfully': 'devices.moved',
  'Device deleted successfully': 'devices.deleted',
  'Device not found': 'devices.notFound',
  'Device ID is required': 'devices.idRequired',
  'DRIVER devices inherit group from parent device and cannot be reassigned': 'devices.driverInherits',
  'Invalid GroupUUID format': 'devices.badGroup',
  'GroupUUID is required': 'devices.badGroup',
}

// A server text in the page's language, with the server's own words after
// it where they differ in language; texts the pages do not know stay as sent.
export function sayServerText(text: string, t: (key: string) => string, lang: string): string {
  const key = SERVER_TEXTS[text]
  if (!key) return text
  return lang === 'en' ? t(key) : `${t(key)} (${text})`
}

// ---- The form ------------------------------------------------------------------

export type Group = Record<string, any> // eslint-disable-line @typescript-eslint/no-explicit-any

export const DATA_SOURCES = ['MRZ', 'FULLPAGE_SCANNER', 'CZ_EDOKLADY', 'CZ_MOJEID', 'PL_MOBYWATEL', 'EE_SMARTID'] as const
export const IMAGE_FORMATS = ['', 'jpeg', 'png', 'gif', 'bmp', 'tiff', 'webp']
export const METHODS = ['POST', 'PUT', 'PATCH']

const CHOICES: Record<string, string[]> = {
  dataOutputFile: ['templateId', 'writeMode', 'photoFormat', 'signatureFormat'],
  dataOutputApiClient: ['method', 'templateId'],
  dataOutputApiServer: ['responseTemplateId'],
  desktop: ['language'],
  datasourceCzEdoklady: ['certificate'],
  datasourceEeSmartId: ['environment', 'certificateLevel'],
}

// The group as the form edits it: the stored record with every sub-record
// the form touches present, so that the fields bind to something. Keys the
// form does not know go back to the server as they came.
export function formFromGroup(g: Group): Group {
  const f: Group = structuredClone(g)
  const sub = (o: Group, k: string) => (o[k] && typeof o[k] === 'object' ? o[k] : (o[k] = {}))
  for (const k of ['datasourceMrz', 'datasourceCzEdoklady', 'datasourceCzMojeId', 'datasourcePlMobywatel', 'datasourceEeSmartId',
    'datasourceFullpageScanner', 'desktop', 'dataOutputFile', 'dataOutputApiServer', 'dataOutputApiClient']) sub(f, k)
  sub(f.datasourceFullpageScanner, 'acuant')
  for (const k of ['datasourceMrz', 'datasourceCzEdoklady', 'datasourceFullpageScanner']) if (!Array.isArray(f[k].datasets)) f[k].datasets = []
  // Texts that a choice list binds: a stored record leaves them out while
  // empty, and a list shows its empty choice only for the empty text.
  for (const [k, keys] of Object.entries(CHOICES)) for (const key of keys) if (typeof f[k][key] !== 'string') f[k][key] = ''
  for (const d of f.datasourceCzEdoklady.datasets) if (!d.fields || typeof d.fields !== 'object') d.fields = {}
  if (!Array.isArray(f.dataSourceEnabled)) f.dataSourceEnabled = []
  return f
}

// The body of a new group: what a create takes (the server ignores the rest
// until the first change).
export function createBody(name: string, serverUrl: string): Group {
  return { name: name.trim(), serverUrl: serverUrl.trim() }
}

// The server address of a new group: this server's address as the
// workstations reach it.
export function defaultServerUrl(location: { hostname: string; port: string; protocol: string }): string {
  const port = location.port || (location.protocol === 'https:' ? '443' : '80')
  return `https://${location.hostname}:${port}`
}

export interface Dataset { uuid: string; name: string; enabled: boolean; documentName?: string; fields?: Record<string, number> }

// A new dataset of a source: eDoklady datasets ask for the portrait, which
// the server requires.
export function newDataset(source: 'mrz' | 'edoklady' | 'scanner', uuid: string): Dataset {
  const d: Dataset = { uuid, name: '', enabled: true }
  if (source === 'edoklady') {
    d.documentName = ''
    d.fields = { portrait: 1 }
  }
  return d
}

// Names of eDoklady datasets that the server would refuse, by index.
export function datasetNameProblem(name: string): 'required' | 'length' | 'pattern' | null {
  const n = name.trim()
  if (!n) return 'required'
  if ([...n].length > NAME_MAX) return 'length'
  if (!/^[\p{L}0-9 _\-.,()]+$/u.test(n)) return 'pattern'
  return null
}

// ---- Devices --------------------------------------------------------------------

export interface Peripheral { deviceType: string; deviceId: string; deviceName: string; status: string; firmwareVersion?: string; additionalInfo?: string }
export interface Device {
  DeviceID: string; Hostname: string; Timestamp: string; Type: string; AppName: string; AppVersion: string; Group: string
  ParentDeviceID?: string; RemoteAddr?: string; IsOnline: boolean; GRPCDesktopConnected: boolean; GRPCDriverConnected: boolean
  ConnectedPeripherals?: Peripheral[]
}
export interface LiveTransaction { transactionId: string; status: string; deviceId: string; documentType?: string; createdAt?: string }

export type DeviceState = 'connected' | 'online' | 'offline'

// A device with an open stream is connected, whatever its time stamp says
// (the stamp moves only on registration and peripheral changes).
export function deviceState(d: Device): DeviceState {
  if (d.GRPCDesktopConnected || d.GRPCDriverConnected) return 'connected'
  return d.IsOnline ? 'online' : 'offline'
}

export function isDriver(d: Device): boolean {
  return d.Type === 'DRIVER'
}

export function peripheralsText(d: Device): string {
  return (d.ConnectedPeripherals ?? [])
    .map((p) => [p.deviceName || p.deviceType, p.status, p.firmwareVersion].filter(Boolean).join(' · '))
    .join(', ')
}

export interface DeviceRow extends Device { groupName: string; state: DeviceState; peripherals: string; transactions: LiveTransaction[] }

// The rows of the device list: the group's name, the state, the
// peripherals and the live transactions of each device (a driver's own
// key carries ":DRIVER"; transactions name the desktop).
export function deviceRows(devices: Device[], groups: { uuid: string; name: string }[], live: LiveTransaction[]): DeviceRow[] {
  const names = new Map(groups.map((g) => [g.uuid, g.name]))
  return devices.map((d) => ({
    ...d,
    groupName: names.get(d.Group) ?? '',
    state: deviceState(d),
    peripherals: peripheralsText(d),
    transactions: isDriver(d) ? [] : live.filter((t) => t.deviceId === d.DeviceID),
  }))
}

// The path of a device in the PUT and DELETE routes: the id keeps its "/"
// (terminal-server sessions) but every segment is escaped.
export function devicePath(id: string): string {
  return '/api/v1/devices/' + id.split('/').map((s) => encodeURIComponent(s).replace(/%3A/gi, ':')).join('/')
}
