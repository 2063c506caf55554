// The export view's stages: what each "export" event shows, and the
// operator's explanation of an export error text.

export type Wording = 'file' | 'server'

export interface Stage {
  label: string
  description: string
  percentage: number
  error: boolean
  details: string | null
}

export const initialStage: Stage = {
  label: 'Export dat do souboru',
  description: 'Probíhá export dat do cílového souboru',
  percentage: 0,
  error: false,
  details: null,
}

const progress: Record<string, Pick<Stage, 'label' | 'description' | 'percentage'>> = {
  fileStart: { label: 'Export do souboru', description: 'Probíhá export dat do souboru', percentage: 10 },
  fileDone: { label: 'Export do souboru dokončen', description: 'Data byla úspěšně exportována do souboru', percentage: 50 },
  APIStart: { label: 'Odesílání dat na server', description: 'Probíhá odesílání dat na cílový server', percentage: 60 },
  DONE: { label: 'Dokončeno', description: 'Data byla úspěšně odeslána', percentage: 100 },
}

const failures: Record<string, { label: string; wording: Wording }> = {
  fileError: { label: 'Chyba exportu do souboru', wording: 'file' },
  APIError: { label: 'Chyba odesílání na server', wording: 'server' },
}

// The stage after `stage` with its error text; null for a name that is
// not a stage (the view keeps what it shows).
export function nextStage(current: Stage, stage: string, errorText: string): Stage | null {
  const p = Object.hasOwn(progress, stage) ? progress[stage] : undefined
  if (p) return { ...p, error: false, details: null }
  const f = Object.hasOwn(failures, stage) ? failures[stage] : undefined
  if (f) return { ...errorStage(f.label, errorText, f.wording), percentage: current.percentage }
  return null
}

// The stage shown when ExportData itself fails.
export function exportFailedStage(current: Stage, message: string): Stage {
  return { ...errorStage('Chyba exportu', message, 'file'), percentage: current.percentage }
}

function errorStage(label: string, raw: string, wording: Wording): Omit<Stage, 'percentage'> {
  const description = operatorText(raw, wording)
  return { label, description, error: true, details: raw !== '' && raw !== description ? raw : null }
}

// The first rule that matches the raw text wins; the tests are
// case-sensitive and look for the error keys of the export and the
// server's export errors.
export function operatorText(raw: string, wording: Wording): string {
  if (raw === '') {
    return wording === 'file'
      ? 'Při exportu dat do souboru došlo k neznámé chybě.'
      : 'Při odesílání dat na server došlo k neznámé chybě.'
  }
  const has = (s: string) => raw.includes(s)
  if (has('Template error') || has('template')) {
    if (has('not found')) return 'Šablona pro export nebyla nalezena. Zkontrolujte konfiguraci skupiny na serveru.'
    if (has('syntax error')) return 'Šablona obsahuje syntaktickou chybu. Kontaktujte správce systému.'
    if (has('execution error')) return 'Chyba při zpracování šablony. Data neobsahují očekávané hodnoty.'
    return 'Chyba šablony pro export. Zkontrolujte konfiguraci na serveru.'
  }
  const keyed: Array<[string, string]> = [
    ['fileExportTemplateEmpty', 'Šablona pro export není nakonfigurována nebo je prázdná.'],
    ['fileExportPathNotExists', 'Cílová složka pro export neexistuje a nelze ji vytvořit.'],
    ['fileExportWriteError', 'Nelze zapsat do cílového souboru. Zkontrolujte oprávnění.'],
    ['apiClientUrlNotDefined', 'URL cílového serveru není nakonfigurována.'],
    ['apiClientRequestError', 'Nepodařilo se připojit k cílovému serveru.'],
    ['apiClientUnexpectedStatus', 'Server vrátil neočekávanou odpověď.'],
    ['server error', 'Chyba komunikace se serverem. Zkontrolujte připojení.'],
  ]
  for (const [key, text] of keyed) if (has(key)) return text
  return wording === 'file' ? 'Při exportu dat do souboru došlo k chybě.' : 'Při odesílání dat na server došlo k chybě.'
}
