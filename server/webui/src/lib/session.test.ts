import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import type { RouteLocationNormalized } from 'vue-router'
import { guard } from '../router'
import { useLive } from '../stores/live'

function to(name: string, fullPath: string, isPublic = false) {
  return { name, fullPath, query: {}, meta: isPublic ? { public: true } : {} } as unknown as RouteLocationNormalized
}

describe('where a page request leads', () => {
  it.each([
    ['a visitor to a page goes to the login, keeping the page', to('config', '/config'), false, false, { name: 'login', query: { redirect: '/config' } }],
    ['a visitor to the start page goes to the login', to('dashboard', '/'), false, false, { name: 'login', query: {} }],
    ['a visitor sees the login page', to('login', '/login', true), false, false, true],
    ['the initial password leads to its change first', to('templates', '/templates'), true, true, { name: 'change-password', query: {} }],
    ['the change page itself is open then', to('change-password', '/change-password'), true, true, true],
    ['after the change the change page is left', to('change-password', '/change-password'), true, false, { name: 'dashboard' }],
    ['a logged-in user on the login page goes home', to('login', '/login', true), true, false, { name: 'dashboard' }],
    ['a logged-in user sees the page', to('config', '/config'), true, false, true],
  ])('%s', (_what, route, loggedIn, mustChange, want) => {
    expect(guard(route, loggedIn, mustChange)).toEqual(want)
  })
})

// A WebSocket whose instances the test opens and closes.
class FakeSocket {
  static all: FakeSocket[] = []
  onopen: (() => void) | null = null
  onclose: (() => void) | null = null
  onmessage: ((ev: { data: string }) => void) | null = null
  closed = false
  constructor(public url: string) {
    FakeSocket.all.push(this)
  }
  close() {
    this.closed = true
    this.onclose?.()
  }
}

describe('live notifications', () => {
  beforeEach(() => {
    setActivePinia(createPinia())
    FakeSocket.all = []
    vi.useFakeTimers()
    vi.stubGlobal('WebSocket', FakeSocket)
  })

  it('connects to /ws and reconnects with growing delays until stopped', () => {
    const live = useLive()
    live.start()
    expect(FakeSocket.all).toHaveLength(1)
    expect(FakeSocket.all[0].url).toBe(`ws://${location.host}/ws`)
    FakeSocket.all[0].onopen?.()
    expect(live.connected).toBe(true)

    FakeSocket.all[0].onclose?.() // the server went away
    expect(live.connected).toBe(false)
    vi.advanceTimersByTime(999)
    expect(FakeSocket.all).toHaveLength(1)
    vi.advanceTimersByTime(300) // 1 s plus at most a fifth
    expect(FakeSocket.all).toHaveLength(2)
    FakeSocket.all[1].onclose?.() // failed again before it opened: 2 s now
    vi.advanceTimersByTime(1999)
    expect(FakeSocket.all).toHaveLength(2)
    vi.advanceTimersByTime(500)
    expect(FakeSocket.all).toHaveLength(3)

    live.stop()
    expect(FakeSocket.all[2].closed).toBe(true)
    vi.advanceTimersByTime(60000)
    expect(FakeSocket.all).toHaveLength(3)
  })

  it('counts notifications and ignores other messages', () => {
    const live = useLive()
    live.start()
    const s = FakeSocket.all[0]
    s.onmessage?.({ data: '{"type":"badge_refresh"}' })
    s.onmessage?.({ data: 'not json' })
    s.onmessage?.({ data: '{"data":1}' })
    expect(live.received).toBe(1)
    live.stop()
  })
})
