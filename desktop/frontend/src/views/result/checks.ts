// The check list of the confirmation: the online checks and the sanctions
// check, each with its shown service name and verdict.
import { isObject, plain, text, type Json } from './json'

export interface Check {
  checkType: string
  status: string
  message: string
  serviceName: string
  checkedAt?: string
  documentFound: boolean
  isValid: boolean
  country: string
}

export type CheckIcon = 'check' | 'exclamation' | 'cross' | 'question'
export type CheckColor = 'green' | 'orange' | 'red' | 'grey'

export interface Verdict {
  text: string
  icon: CheckIcon
  color: CheckColor
  bold: boolean
}

export const serviceNames: Record<string, string> = {
  MV_CR_NEPLATNE_DOKLADY: 'MV ČR',
  MINV_SK_STRATENE_DOKLADY: 'MINV SR (Slovensko)',
  DMSU_UA_NEVALIDNI_DOKLADY: 'DMSU (Ukrajina)',
  EUPRAVA_SI_ODTUJENI_DOKUMENTI: 'e-Uprava (Slovinsko)',
  MANUAL_STOPLIST: 'Manuální stoplist',
  EU_SANCTIONS_OFFLINE: 'Sankční seznam EU',
}

export function shownServiceName(name: string): string {
  return Object.prototype.hasOwnProperty.call(serviceNames, name) ? serviceNames[name] : name
}

function checkedAt(o: Json): string | undefined {
  const v = o.checkedAt
  return typeof v === 'string' && v !== '' ? v : undefined
}

// Every online check in order, then one entry of the sanctions check when
// there is one: found means a match, valid means none.
export function checkList(validationResults: unknown): Check[] {
  if (!isObject(validationResults)) return []
  const list: Check[] = []
  const online = Array.isArray(validationResults.onlineChecks) ? validationResults.onlineChecks : []
  for (const raw of online) {
    const o = isObject(raw) ? raw : {}
    list.push({
      checkType: text(o, 'checkType'),
      status: text(o, 'status'),
      message: text(o, 'message'),
      serviceName: text(o, 'serviceName'),
      checkedAt: checkedAt(o),
      documentFound: o.documentFound === true,
      isValid: o.isValid === true,
      country: plain(o.country),
    })
  }
  const s = validationResults.sanctionsCheck
  if (isObject(s)) {
    const match = s.matchFound === true
    list.push({
      checkType: text(s, 'checkType'),
      status: text(s, 'status'),
      message: text(s, 'message'),
      serviceName: text(s, 'serviceName'),
      checkedAt: checkedAt(s),
      documentFound: match,
      isValid: !match,
      country: 'EU',
    })
  }
  return list
}

const bad = (t: string): Verdict => ({ text: t, icon: 'cross', color: 'red', bold: true })
const ok: Verdict = { text: 'OK', icon: 'check', color: 'green', bold: false }

const byStatus: Record<string, Verdict> = {
  STOLEN: bad('ODCIZENÝ'),
  LOST: bad('ZTRACENÝ'),
  INVALID: bad('NEPLATNÝ'),
  FAIL: bad('NEPLATNÝ'),
  CANCELED: bad('ZRUŠENÝ'),
  VALID: ok,
  PASS: ok,
  UNKNOWN: { text: 'NEZNÁMÝ', icon: 'question', color: 'grey', bold: false },
}

// The first rule that matches decides.
export function verdict(c: Check): Verdict {
  if (c.status === 'WARNING') return { text: 'N/A', icon: 'exclamation', color: 'orange', bold: false }
  if (!c.documentFound) return ok
  if (!c.isValid) return bad(c.serviceName === 'MANUAL_STOPLIST' ? 'STOP' : 'NEPLATNÝ')
  if (Object.prototype.hasOwnProperty.call(byStatus, c.status)) return byStatus[c.status]
  return { text: c.status || '?', icon: 'question', color: 'grey', bold: false }
}

// The icon that sums the list: a document found invalid anywhere is red,
// else a warning orange, else green.
export function summary(list: Check[]): { icon: CheckIcon; color: CheckColor } {
  if (list.some((c) => c.documentFound && !c.isValid)) return { icon: 'cross', color: 'red' }
  if (list.some((c) => c.status === 'WARNING')) return { icon: 'exclamation', color: 'orange' }
  return { icon: 'check', color: 'green' }
}
