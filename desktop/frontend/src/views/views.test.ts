import { afterEach, describe, expect, it, vi } from 'vitest'
import { exportFailedStage, initialStage, nextStage, operatorText, type Stage } from './export-stage'
import { onList, onSourceClick, onSourceDoubleClick } from './datasource-choice'
import { errorMessage, eventValues, instant, validityColour } from './page-values'
import { landscapeRule, setLandscapeRule } from './print-page'
import { toDatasource } from '../models'
import { flushPromises, mount } from '@vue/test-utils'
import PrimeVue from 'primevue/config'
import ExportView from './ExportView.vue'
import { APIIds } from '../bindings/api'
import { MainServiceIds } from '../bindings/main'

describe('operator text of an export error', () => {
  const template = 'Šablona pro export nebyla nalezena. Zkontrolujte konfiguraci skupiny na serveru.'
  // [raw text, file wording, server wording]
  const cases: Array<[string, string, string]> = [
    ['', 'Při exportu dat do souboru došlo k neznámé chybě.', 'Při odesílání dat na server došlo k neznámé chybě.'],
    ['Template error: "x" not found', template, template],
    ['apiClientRequestError: template missing, not found', template, template],
    ['template: syntax error at 3', 'Šablona obsahuje syntaktickou chybu. Kontaktujte správce systému.', 'Šablona obsahuje syntaktickou chybu. Kontaktujte správce systému.'],
    ['template execution error: .X', 'Chyba při zpracování šablony. Data neobsahují očekávané hodnoty.', 'Chyba při zpracování šablony. Data neobsahují očekávané hodnoty.'],
    ['Template error', 'Chyba šablony pro export. Zkontrolujte konfiguraci na serveru.', 'Chyba šablony pro export. Zkontrolujte konfiguraci na serveru.'],
    // The template rules come first: a file key with "template" in it.
    ['fileExportTemplateEmpty: no template output from server (check TemplateID configuration)', 'Chyba šablony pro export. Zkontrolujte konfiguraci na serveru.', 'Chyba šablony pro export. Zkontrolujte konfiguraci na serveru.'],
    ['fileExportTemplateEmpty', 'Šablona pro export není nakonfigurována nebo je prázdná.', 'Šablona pro export není nakonfigurována nebo je prázdná.'],
    ['file: fileExportPathNotExists; api: apiClientUrlNotDefined', 'Cílová složka pro export neexistuje a nelze ji vytvořit.', 'Cílová složka pro export neexistuje a nelze ji vytvořit.'],
    ['fileExportWriteError: permission denied', 'Nelze zapsat do cílového souboru. Zkontrolujte oprávnění.', 'Nelze zapsat do cílového souboru. Zkontrolujte oprávnění.'],
    ['apiClientUrlNotDefined', 'URL cílového serveru není nakonfigurována.', 'URL cílového serveru není nakonfigurována.'],
    ['apiClientRequestError: connection refused', 'Nepodařilo se připojit k cílovému serveru.', 'Nepodařilo se připojit k cílovému serveru.'],
    ['apiClientUnexpectedStatus: 404', 'Server vrátil neočekávanou odpověď.', 'Server vrátil neočekávanou odpověď.'],
    ['server error: No completed transaction found for this device', 'Chyba komunikace se serverem. Zkontrolujte připojení.', 'Chyba komunikace se serverem. Zkontrolujte připojení.'],
    // The keys are case-sensitive.
    ['APICLIENTREQUESTERROR', 'Při exportu dat do souboru došlo k chybě.', 'Při odesílání dat na server došlo k chybě.'],
    ['Server Error', 'Při exportu dat do souboru došlo k chybě.', 'Při odesílání dat na server došlo k chybě.'],
  ]
  it.each(cases)('%j', (raw, file, server) => {
    expect(operatorText(raw, 'file')).toBe(file)
    expect(operatorText(raw, 'server')).toBe(server)
  })
})

describe('export stages', () => {
  const at = (percentage: number, error = false): Stage => ({ ...initialStage, percentage, error, details: error ? 'x' : null })
  // [stage, error text, label, description, percentage, error, details]
  const cases: Array<[string, string, string, string, number, boolean, string | null]> = [
    ['fileStart', '', 'Export do souboru', 'Probíhá export dat do souboru', 10, false, null],
    ['fileDone', '', 'Export do souboru dokončen', 'Data byla úspěšně exportována do souboru', 50, false, null],
    ['APIStart', '', 'Odesílání dat na server', 'Probíhá odesílání dat na cílový server', 60, false, null],
    ['DONE', '', 'Dokončeno', 'Data byla úspěšně odeslána', 100, false, null],
    ['fileError', 'fileExportWriteError: denied', 'Chyba exportu do souboru', 'Nelze zapsat do cílového souboru. Zkontrolujte oprávnění.', 50, true, 'fileExportWriteError: denied'],
    ['fileError', '', 'Chyba exportu do souboru', 'Při exportu dat do souboru došlo k neznámé chybě.', 50, true, null],
    ['APIError', 'boom', 'Chyba odesílání na server', 'Při odesílání dat na server došlo k chybě.', 50, true, 'boom'],
    ['APIError', '', 'Chyba odesílání na server', 'Při odesílání dat na server došlo k neznámé chybě.', 50, true, null],
  ]
  it.each(cases)('%s %j', (stage, err, label, description, percentage, error, details) => {
    // From an error state at 50 %: progress stages clear the error, error
    // stages keep the percentage.
    expect(nextStage(at(50, true), stage, err)).toEqual({ label, description, percentage, error, details })
  })
  it('ignores other names, which are case-sensitive', () => {
    for (const name of ['done', 'filestart', 'export', '', 'toString', '__proto__']) expect(nextStage(at(10), name, '')).toBeNull()
  })
  it('explains a failed ExportData with the file wording', () => {
    expect(exportFailedStage(at(60), 'server error: no group')).toEqual({
      label: 'Chyba exportu', description: 'Chyba komunikace se serverem. Zkontrolujte připojení.', percentage: 60, error: true,
      details: 'server error: no group',
    })
    expect(exportFailedStage(at(0), '').details).toBeNull()
  })
})

describe('data-source choice', () => {
  const d = (uuid: string, isDefault = false) => ({ uuid, displayName: uuid, isVirtualSpecimen: false, isDefault })
  const src = (id: string, ...datasets: ReturnType<typeof d>[]) => toDatasource({ id, datasets })
  const ids = (c: { source: { id: string } | null; dataset: { uuid: string } | null; start: { uuid: string } | null }) => [
    c.source?.id ?? null, c.dataset?.uuid ?? null, c.start?.uuid ?? null,
  ]
  // [what, choice, selected source, selected dataset, started dataset]
  const cases: Array<[string, () => ReturnType<typeof onList>, Array<string | null>]> = [
    ['one source, one dataset: started', () => onList([src('A', d('a1'))]), ['A', 'a1', 'a1']],
    ['one source, two datasets: default preselected', () => onList([src('A', d('a1'), d('a2', true))]), ['A', 'a2', null]],
    ['one source, no default', () => onList([src('A', d('a1'), d('a2'))]), ['A', null, null]],
    ['one source, no dataset', () => onList([src('A')]), ['A', null, null]],
    ['two sources: nothing selected', () => onList([src('A', d('a1')), src('B', d('b1'))]), [null, null, null]],
    ['click, only dataset is default: started', () => onSourceClick(src('A', d('a1', true))), ['A', null, 'a1']],
    ['click, only dataset not default', () => onSourceClick(src('A', d('a1'))), ['A', null, null]],
    ['click, two datasets', () => onSourceClick(src('A', d('a1', true), d('a2'))), ['A', null, null]],
    ['double click starts the default', () => onSourceDoubleClick(src('A', d('a1'), d('a2', true))), ['A', 'a2', 'a2']],
    ['double click without default', () => onSourceDoubleClick(src('A', d('a1'))), ['A', null, null]],
  ]
  it.each(cases)('%s', (_, choice, want) => {
    expect(ids(choice())).toEqual(want)
  })
})

describe('page values', () => {
  it('take the event values from the arguments or a single list', () => {
    expect(eventValues(['APIError', 'x'])).toEqual(['APIError', 'x'])
    expect(eventValues([['APIError', 'x']])).toEqual(['APIError', 'x'])
    expect(eventValues(['DONE'])).toEqual(['DONE'])
    expect(eventValues([])).toEqual([])
  })
  it('give the message of a failure', () => {
    expect(errorMessage(new Error('no link'))).toBe('no link')
    expect(errorMessage('plain')).toBe('plain')
    expect(errorMessage({ message: 'from object' })).toBe('from object')
    expect(errorMessage(undefined)).toBe('')
  })
  it('read RFC 3339 instants only', () => {
    expect(instant('2026-03-02T10:00:00Z')?.getTime()).toBe(Date.UTC(2026, 2, 2, 10))
    expect(instant('')).toBeNull()
    expect(instant('tomorrow')).toBeNull()
  })
  it('colour a QR validity by the hours left', () => {
    const now = new Date('2026-03-02T10:00:00Z')
    const at = (h: number) => new Date(now.getTime() + h * 3_600_000)
    const cases: Array<[number, string]> = [
      [-5, 'red'], [0, 'red'], [47, 'red'], [47.99, 'red'], [48, 'orange'], [100, 'orange'], [167.9, 'orange'], [168, 'green'], [8 * 24, 'green'],
    ]
    for (const [h, colour] of cases) expect(validityColour(at(h), now), `${h} h`).toBe(colour)
  })
})

describe('landscape page rule', () => {
  afterEach(() => document.head.querySelectorAll('style').forEach((e) => e.remove()))
  const rules = () => [...document.head.querySelectorAll('style[data-print-orientation="landscape"]')].map((e) => e.textContent)
  it('is present once in landscape and gone in portrait', () => {
    setLandscapeRule(document, true)
    setLandscapeRule(document, true)
    expect(rules()).toEqual([landscapeRule])
    expect(landscapeRule).toBe('@page { size: A4 landscape; margin: 0; }')
    setLandscapeRule(document, false)
    expect(rules()).toEqual([])
    setLandscapeRule(document, false)
    expect(rules()).toEqual([])
  })
})

describe('ExportView', () => {
  type Listener = (...values: unknown[]) => void
  const listeners = new Map<string, Listener>()
  let calls: number[] = []
  const closes = () => calls.filter((id) => id === MainServiceIds.CloseWindowTransaction).length

  // The view with ExportData running; fake timers from then on.
  async function mountExport() {
    calls = []
    window.kestova = {
      call: (id: number) => {
        calls.push(id)
        return id === APIIds.ExportData ? new Promise(() => {}) : Promise.resolve(undefined)
      },
      on: (name: string, fn: Listener) => {
        listeners.set(name, fn)
        return () => listeners.delete(name)
      },
      ready: () => Promise.resolve(),
    }
    const w = mount(ExportView, { global: { plugins: [PrimeVue], stubs: { TitleBar: true, PageHeader: { template: '<div><slot /></div>' } } } })
    await flushPromises()
    expect(calls).toEqual([MainServiceIds.FrontendReady, APIIds.ExportData])
    vi.useFakeTimers()
    return w
  }

  afterEach(() => {
    vi.useRealTimers()
    delete window.kestova
  })

  it.each([
    ['DONE alone', null, 1],
    ['DONE, then an error', ['APIError', 'apiClientUnexpectedStatus: 500'], 0],
  ])('%s', async (_, then, closed) => {
    const w = await mountExport()
    listeners.get('export')!('DONE')
    vi.advanceTimersByTime(500)
    if (then) listeners.get('export')!(...then)
    vi.advanceTimersByTime(499)
    expect(closes()).toBe(0)
    vi.advanceTimersByTime(1)
    expect(closes()).toBe(closed)
    w.unmount()
    expect(listeners.has('export')).toBe(false)
  })

  it('drops its close timer when destroyed', async () => {
    const w = await mountExport()
    listeners.get('export')!('DONE')
    w.unmount()
    vi.advanceTimersByTime(5000)
    expect(closes()).toBe(0)
  })
})
