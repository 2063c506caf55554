import { describe, expect, it } from 'vitest'
import { createApp } from 'vue'
import { createI18n } from 'vue-i18n'
import { useWhen, type WhenOptions } from './when'

// The formatter as a page gets it, inside an application with the language set.
function when(defaults: WhenOptions = {}) {
  let fn: ReturnType<typeof useWhen> | undefined
  const app = createApp({
    setup() {
      fn = useWhen(defaults)
      return () => null
    },
  })
  app.use(createI18n({ legacy: false, locale: 'en', messages: { en: {} } }))
  app.mount(document.createElement('div'))
  return fn!
}

describe('useWhen', () => {
  const zero = '0001-01-01T00:00:00Z'
  const cases: { name: string; defaults: WhenOptions; text: string | undefined; want: string | RegExp }[] = [
    { name: 'a time in the language', defaults: {}, text: '2026-03-14T10:20:30Z', want: /2026|26/ },
    { name: 'no time comes back as it is', defaults: {}, text: 'yesterday', want: 'yesterday' },
    { name: 'nothing without never', defaults: {}, text: undefined, want: '' },
    { name: 'nothing with never', defaults: { never: '–' }, text: undefined, want: '–' },
    { name: 'the zero time with never', defaults: { never: 'never' }, text: zero, want: 'never' },
    { name: 'the zero time without never is a date', defaults: {}, text: zero, want: /1/ },
  ]
  for (const c of cases) {
    it(c.name, () => {
      const got = when(c.defaults)(c.text)
      if (typeof c.want === 'string') expect(got).toBe(c.want)
      else {
        expect(got).toMatch(c.want)
        expect(got).not.toBe(c.text)
      }
    })
  }

  it('asks a never function at every call', () => {
    let word = 'never'
    const fn = when({ never: () => word })
    expect(fn(zero)).toBe('never')
    word = 'nikdy'
    expect(fn(zero)).toBe('nikdy')
  })

  it('medium style writes seconds, short does not', () => {
    const t = '2026-03-14T10:20:30Z'
    expect(when({ style: 'medium' })(t)).toMatch(/:30/)
    expect(when()(t)).not.toMatch(/:30/)
  })
})
