import { afterEach, describe, expect, it } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { createApp, defineComponent, h, type App } from 'vue'
import { RouterView } from 'vue-router'
import { makeRouter } from './router'

const view = (name: string) => defineComponent({ render: () => h('p', name) })

// The program changes the address as the shell's navigation does. A web
// view's fragment navigation fires "popstate" and "hashchange"; the test
// page fires only the second, so the first is sent here when it is missing.
async function navigate(hash: string): Promise<void> {
  let popped = false
  const onPop = () => (popped = true)
  window.addEventListener('popstate', onPop)
  const seen = new Promise<void>((resolve) => window.addEventListener('hashchange', () => resolve(), { once: true }))
  window.location.hash = hash
  await seen
  window.removeEventListener('popstate', onPop)
  if (!popped) window.dispatchEvent(new PopStateEvent('popstate', { state: window.history.state }))
}

let app: App | null = null
afterEach(() => {
  app?.unmount()
  app = null
})

describe('the first route of a window', () => {
  // Each case opens the window on "#/processing", whose script is held
  // until the program may have asked for another view.
  const cases: Array<{ name: string; asked: string | null; shown: string }> = [
    { name: 'stays when nothing else is asked for', asked: null, shown: 'processing' },
    { name: 'gives way to a view asked for while it loads', asked: '#/result', shown: 'result' },
    { name: 'stays when the same view is asked for again', asked: '#/processing', shown: 'processing' },
  ]
  for (const c of cases) {
    it(c.name, async () => {
      window.location.hash = '#/processing'
      await flushPromises()
      let release = () => {}
      const held = new Promise<void>((resolve) => (release = resolve))
      const router = makeRouter([
        { path: '/', component: view('blank') },
        { path: '/processing', component: () => held.then(() => view('processing')) },
        { path: '/result', component: () => Promise.resolve(view('result')) },
      ])
      const el = document.createElement('div')
      document.body.appendChild(el)
      app = createApp({ render: () => h(RouterView) })
      app.use(router)
      app.mount(el)
      if (c.asked !== null && c.asked !== window.location.hash) await navigate(c.asked)
      release()
      await router.isReady()
      await flushPromises()
      expect(router.currentRoute.value.fullPath).toBe('/' + c.shown)
      expect(window.location.hash).toBe('#/' + c.shown)
      expect(el.textContent).toBe(c.shown)
      // Once started, the router follows the address on its own.
      await navigate(c.shown === 'result' ? '#/processing' : '#/result')
      await flushPromises()
      expect(el.textContent).toBe(c.shown === 'result' ? 'processing' : 'result')
    })
  }
})
