import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { bindingId, firstValue } from './bindings/runtime'
import { MainServiceIds } from './bindings/main'
import { APIIds, StartedTransactionInitialInfo } from './bindings/api'
import { applyTheme } from './theme'
import { routes } from './router'
import { useAppStore } from './stores/app'
import { toDatasource, toTConfig, toTransactionStatusResponse } from './models'
import { failureText, getWhttp, whttp } from './http'
import TitleBar from './components/TitleBar.vue'
import App from './App.vue'

// A stand-in of the program's runtime: answers by id, records the calls.
function fakeRuntime(answers: Record<number, (...args: unknown[]) => unknown>) {
  const calls: Array<{ id: number; args: unknown[] }> = []
  window.kestova = {
    call: (id: number, ...args: unknown[]) => {
      calls.push({ id, args })
      const fn = answers[id]
      if (!fn) return Promise.reject(new Error('unknown method'))
      try {
        return Promise.resolve(fn(...args))
      } catch (e) {
        return Promise.reject(e)
      }
    },
    on: () => () => {},
    ready: () => Promise.resolve(),
  }
  return calls
}

afterEach(() => {
  delete window.kestova
  vi.restoreAllMocks()
})

describe('bound-method ids', () => {
  it('are the hash of the qualified name', () => {
    for (const [name, id] of Object.entries(MainServiceIds)) expect(bindingId('MainService', name), name).toBe(id)
    for (const [name, id] of Object.entries(APIIds)) expect(bindingId('API', name), name).toBe(id)
    expect(bindingId('MainService', 'GetConfig')).toBe(1662067674)
  })
  it('turn results into records and failures into the error text', async () => {
    fakeRuntime({ [APIIds.StartedTransactionInitialInfo]: () => ({ status: 'started', image: 'x' }) })
    const info = await StartedTransactionInitialInfo()
    expect(info).toEqual({
      createdAt: '', dataSourceId: '', datasetUuid: '', message: '', qrCode: '', qrCodeValidTo: '', image: 'x', status: 'started',
    })
    fakeRuntime({ [APIIds.StartedTransactionInitialInfo]: () => { throw new Error('no link') } })
    await expect(StartedTransactionInitialInfo()).rejects.toThrow('no link')
  })
  it('take the first value of an event list', () => {
    expect(firstValue(['a', 'b'])).toBe('a')
  })
})

describe('theme', () => {
  it('sets data-theme and the accent variables from the program', async () => {
    const root = document.createElement('div')
    await applyTheme(root, async () => ({ theme: 'dark', accentColor: '#112233', accentLight: '#2F4051', accentDark: '#000415' }))
    expect(root.getAttribute('data-theme')).toBe('dark')
    expect(root.style.getPropertyValue('--system-accent')).toBe('#112233')
    expect(root.style.getPropertyValue('--system-accent-light')).toBe('#2F4051')
    expect(root.style.getPropertyValue('--system-accent-dark')).toBe('#000415')
  })
  it('falls back to the browser preference and the fallback colours', async () => {
    for (const dark of [true, false]) {
      vi.spyOn(window, 'matchMedia').mockImplementation(
        (q: string) => ({ matches: dark, media: q, addEventListener() {}, removeEventListener() {} }) as unknown as MediaQueryList,
      )
      const root = document.createElement('div')
      await applyTheme(root, () => Promise.reject(new Error('no runtime')))
      expect(root.getAttribute('data-theme')).toBe(dark ? 'dark' : 'light')
      expect(root.style.getPropertyValue('--system-accent')).toBe('#0078D4')
      expect(root.style.getPropertyValue('--system-accent-light')).toBe('#106EBE')
      expect(root.style.getPropertyValue('--system-accent-dark')).toBe('#005A9E')
      vi.restoreAllMocks()
    }
  })
})

describe('routes', () => {
  it('are the seven views, each loaded lazily', () => {
    expect(routes.map((r) => [r.path, r.name])).toEqual([
      ['/', 'Blank'], ['/datasource', 'Datasource'], ['/processing', 'Processing'], ['/selectAddress', 'SelectAddress'],
      ['/result', 'Result'], ['/export', 'Export'], ['/print', 'Print'],
    ])
    for (const r of routes) expect(typeof r.component).toBe('function')
  })
})

describe('records', () => {
  it('take defaults for missing keys', () => {
    expect(toTConfig({ serverUrl: 'http://s' })).toEqual({ serverUrl: 'http://s', validateCert: false, logLevel: '' })
    expect(toDatasource({ id: 'MRZ', datasets: [{ uuid: 'u' }] })).toEqual({
      id: 'MRZ', displayName: '', displayDescription: '', iconPng: '',
      datasets: [{ uuid: 'u', displayName: '', isVirtualSpecimen: false, isDefault: false }],
    })
    const r = toTransactionStatusResponse(null)
    expect(r.status).toBe('')
    expect(r.statusInt).toBe(0)
    expect(r.data.personalData.address.city).toBe('')
    expect(r.data.validationResults.trustScore).toEqual({ score: 0, initialScore: 0, adjustments: [] })
    expect(r.data.validationResults.onlineChecks).toEqual([])
    const checks = toTransactionStatusResponse({ data: { validationResults: { onlineChecks: [{ status: 'OK' }] } } })
    expect(checks.data.validationResults.onlineChecks[0].checkedAt).toBeUndefined()
  })
})

describe('shell', () => {
  beforeEach(() => setActivePinia(createPinia()))

  it('keeps the configuration and closes on Escape while mounted', async () => {
    const calls = fakeRuntime({
      [MainServiceIds.GetConfig]: () => ({ serverUrl: 'https://srv', validateCert: true }),
      [MainServiceIds.CloseWindowTransactionOnEsc]: () => undefined,
    })
    const w = mount(App, { global: { stubs: { 'router-view': true } } })
    await flushPromises()
    expect(useAppStore().config).toEqual({ serverUrl: 'https://srv', validateCert: true })
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'a' }))
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    w.unmount()
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(calls.map((c) => c.id)).toEqual([MainServiceIds.GetConfig, MainServiceIds.CloseWindowTransactionOnEsc])
  })

  it('only logs a failed GetConfig', async () => {
    fakeRuntime({})
    const err = vi.spyOn(console, 'error').mockImplementation(() => {})
    mount(App, { global: { stubs: { 'router-view': true } } })
    await flushPromises()
    expect(useAppStore().config).toEqual({ serverUrl: '', validateCert: false })
    expect(err).toHaveBeenCalled()
  })
})

describe('TitleBar', () => {
  it('closes its target or tells its parent', async () => {
    const calls = fakeRuntime({
      [MainServiceIds.CloseWindowTransaction]: () => undefined,
      [MainServiceIds.CloseWindowPrintQRCZ]: () => undefined,
    })
    const plain = mount(TitleBar)
    expect(plain.text()).toContain('Pellion Kestova - Ověření dokladu')
    await plain.find('button').trigger('click')
    await mount(TitleBar, { props: { closeTarget: 'printQRCZ' } }).find('button').trigger('click')
    const other = mount(TitleBar, { props: { closeTarget: 'dialog', title: 'Jiný' } })
    await other.find('button').trigger('click')
    expect(other.text()).toContain('Jiný')
    expect(other.emitted('close')).toHaveLength(1)
    expect(calls.map((c) => c.id)).toEqual([MainServiceIds.CloseWindowTransaction, MainServiceIds.CloseWindowPrintQRCZ])
  })
})

describe('data routes', () => {
  it('fail outside 2xx with the body text and the client message', async () => {
    whttp.defaults.adapter = 'fetch'
    const seen: string[] = []
    vi.stubGlobal('fetch', async (req: Request) => {
      seen.push(new URL(req.url).pathname)
      return new Response('Server URL is not configured\n', { status: 500, headers: { 'Content-Type': 'text/plain; charset=utf-8' } })
    })
    const e = await getWhttp('/datasources').catch((x) => x)
    expect(e.message).toBe('Request failed with status code 500')
    expect(failureText(e)).toBe('Server URL is not configured\n')
    expect(seen).toEqual(['/whttp/datasources'])
    vi.unstubAllGlobals()
  })
})
