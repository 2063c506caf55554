// Who is logged in. The session itself is the server's HttpOnly cookie, so
// it holds in every tab and on every port of the host for as long as the
// server keeps it. The page keeps beside it only what the server says at a
// login and tells no later request (the user's name and whether the initial
// password must still be changed), in localStorage, shared by the tabs; at
// start-up a request behind the login check says whether the cookie's
// session still holds.
import { defineStore } from 'pinia'
import { api } from '../api/client'
import { createReauth } from '../lib/reauth'

const KEY = 'kestova.session'

export interface Known {
  user: string
  mustChangePassword: boolean
}

function load(): Known | null {
  try {
    const v = JSON.parse(localStorage.getItem(KEY) ?? 'null')
    return v && typeof v.user === 'string' ? { user: v.user, mustChangePassword: v.mustChangePassword === true } : null
  } catch {
    return null
  }
}

// What the page knows at start-up: the probe's status (0 when it got no
// reply) and what a login in this browser left.
export function restoredSession(status: number, known: Known | null): { loggedIn: boolean } & Known {
  if (status >= 200 && status < 300) return { loggedIn: true, user: known?.user ?? '', mustChangePassword: known?.mustChangePassword ?? false }
  if (status === 0 && known) return { loggedIn: true, ...known }
  return { loggedIn: false, user: '', mustChangePassword: false }
}

// A request that failed with a 401 waits here for a login in the dialog.
export const reauth = createReauth()

export const useSession = defineStore('session', {
  state: () => ({ loggedIn: false, user: '', mustChangePassword: false, expired: false }),
  actions: {
    persist() {
      if (this.loggedIn && this.user) localStorage.setItem(KEY, JSON.stringify({ user: this.user, mustChangePassword: this.mustChangePassword }))
      else localStorage.removeItem(KEY)
    },
    // Asks the server whether the cookie's session holds.
    async restore() {
      let status = 0
      try {
        status = (await api.get('/api/v1/badges', { quiet: true, reauth: false })).status
      } catch (e) {
        status = (e as { response?: { status?: number } }).response?.status ?? 0
      }
      const s = restoredSession(status, load())
      this.loggedIn = s.loggedIn
      this.user = s.user
      this.mustChangePassword = s.mustChangePassword
      this.persist()
    },
    async login(user: string, password: string) {
      const r = await api.post('/api/login', { user, password }, { quiet: true, reauth: false })
      this.loggedIn = true
      this.user = r.data.user ?? user
      this.mustChangePassword = r.data.requirePasswordChange === true
      this.persist()
    },
    async changePassword(password: string) {
      await api.post('/api/v1/setup/change-password', { password }, { quiet: true })
      this.mustChangePassword = false
      this.persist()
    },
    async logout() {
      try {
        await api.post('/api/logout', null, { quiet: true, reauth: false })
      } finally {
        this.forget()
      }
    },
    // The server no longer knows the session.
    forget() {
      this.loggedIn = false
      this.user = ''
      this.mustChangePassword = false
      this.expired = false
      this.persist()
    },
  },
})
