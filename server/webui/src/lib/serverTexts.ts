// The server's own texts (an "error" or "message" of a reply) that the
// pages say in their own language. A key ending in ": " stands for every
// text that starts with it (a text with a detail after it).
import { useI18n } from 'vue-i18n'
import { areas } from '../areas'

export type ServerTexts = Record<string, string>

// The entry of the table that stands for a server text: the text itself,
// else the longest prefix entry it starts with; null for a text the pages
// do not know.
function entryOf(text: string, table: ServerTexts): string | null {
  if (text === '') return null
  if (Object.hasOwn(table, text)) return text
  let best = ''
  for (const k of Object.keys(table)) if (k.endsWith(': ') && text.startsWith(k) && k.length > best.length) best = k
  return best || null
}

// The translation key of a server text, or null.
export function serverTextKey(text: string, table: ServerTexts): string | null {
  const e = entryOf(text, table)
  return e === null ? null : table[e]
}

export interface Known {
  key: string
  // What follows the prefix entry ("" for an exact one).
  detail: string
}

// The translation key of a server text and its detail after the prefix.
export function knownText(text: string, table: ServerTexts): Known | undefined {
  const e = entryOf(text, table)
  if (e === null) return undefined
  return { key: table[e], detail: e === text ? '' : text.slice(e.length) }
}

// One text as the page shows it: the translation with the server's own
// text after it as detail, or the server's text alone where the pages do
// not know it; a translation that differs in case alone stands alone.
export function sayServerText(text: string, table: ServerTexts, translate: (key: string) => string): string {
  const key = serverTextKey(text, table)
  if (!key) return text
  const said = translate(key)
  if (!said || said === key) return text
  // A translation that differs from the server's text in case alone says it.
  if (said.toLowerCase() === text.toLowerCase()) return said
  // ... and one that is the server's text up to its detail adds nothing.
  if (text.toLowerCase().startsWith(said.toLowerCase())) return text
  return `${said} (${text})`
}

// The texts the first pages know: the login, the configuration, the
// certificate store, the external CAs, templates, translations, specimens
// and the checks, and the refusals every route may give.
export const baseServerTexts: ServerTexts = {
  'invalid credentials': 'server.invalidCredentials',
  'password not set': 'server.passwordNotSet',
  unauthorized: 'server.unauthorized',
  'cross-origin request refused': 'server.crossOrigin',
  'Invalid request body': 'server.invalidBody',
  'request body exceeds ': 'server.bodyTooLarge',
  'Internal server error': 'server.internal',
  'grpcServerAddress is required': 'server.addressRequired',
  'grpcServerAddress contains empty value': 'server.addressEmpty',
  'invalid IP address: ': 'server.invalidAddress',
  "cannot combine 'all IPv4 interfaces' (0.0.0.0) with specific IPv4 addresses": 'server.combineIPv4',
  "cannot combine 'all IPv6 interfaces' (::0) with specific IPv6 addresses": 'server.combineIPv6',
  'grpcServerPort must be between 1 and 65535': 'server.portRange',
  'at least one TLS certificate must be selected': 'server.certRequired',
  'at least one TLS version must be selected': 'server.tlsRequired',
  "invalid TLS version, allowed values are '1.2' and/or '1.3'": 'server.tlsInvalid',
  'invalid log level, allowed values are: debug, info, warn, error': 'server.logLevelInvalid',
  'username can have at most 50 characters': 'server.userTooLong',
  'password must have at least 8 characters': 'server.passwordShort',
  'the new password must differ from the initial password': 'server.sameAsInitial',
  'failed to change password': 'server.passwordFailed',
  'failed to save configuration': 'server.configSaveFailed',
  'Certificate is in use': 'server.certInUse',
  'certificate not found': 'server.certNotFound',
  'certificate name must be 1-100 characters': 'server.certNameLength',
  'new certificate name is required': 'server.certNameRequired',
  'password is required for PKCS12 format': 'server.pkcs12Password',
  'password is required': 'server.passwordRequired',
  'certificate is already revoked': 'server.certAlreadyRevoked',
  'certificate does not match private key': 'server.certKeyMismatch',
  'failed to parse certificate': 'server.certParse',
  'failed to decode certificate': 'server.certDecode',
  'issuer CA not found': 'server.issuerNotFound',
  'issuer CA is revoked': 'server.issuerRevoked',
  'issuer CA is expired': 'server.issuerExpired',
  'Common Name is required for CSR': 'server.csrCommonName',
  'ACME connection test failed: ': 'server.acmeTestFailed',
  'failed to initialize ACME client: ': 'server.acmeInit',
  'external CA is disabled': 'server.extCADisabled',
  'Template syntax error': 'server.templateSyntax',
  'Template deleted': 'server.templateDeleted',
  'translation table has been deleted': 'server.translationDeleted',
  'specimen name is required': 'server.specimenName',
  'first and last name are required': 'server.specimenNames',
  'First and last name are required': 'server.specimenNames',
  'Name is required': 'server.nameRequired',
  'Date of birth is required': 'server.specimenBirth',
  'date of birth is required': 'server.specimenBirth',
  'Invalid gender (M/F)': 'server.specimenGender',
  'Invalid age (1-120)': 'server.specimenAge',
  'Nationality is required': 'server.specimenNationality',
  'Specimen successfully deleted': 'server.specimenDeleted',
  'invalid file format, expected .kstspecimen': 'server.specimenFile',
  'file is empty': 'server.fileEmpty',
  'file was not uploaded': 'server.fileMissing',
  'blacklist update failed: ': 'server.listUpdateFailed',
}

let merged: ServerTexts | undefined

// The texts of the first pages and of every area.
export function allServerTexts(): ServerTexts {
  if (!merged) merged = Object.assign({}, baseServerTexts, ...areas.map((x) => x.serverTexts ?? {}))
  return merged!
}

// A text the server sent in a reply's body (a report's "message", a
// progress line) in the page's language, with whether it differs from what
// the server sent (then the page shows the server's text as well).
export function useServerText() {
  const { t } = useI18n()
  return (text: string): { text: string; translated: boolean } => {
    const k = knownText(text, allServerTexts())
    if (!k) return { text, translated: false }
    const said = t(k.key) + k.detail
    return { text: said, translated: said !== text }
  }
}
