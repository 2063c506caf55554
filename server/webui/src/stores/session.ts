// Who is logged in. The session itself is the server's HttpOnly cookie; the
// page keeps only the user's name and whether the initial password must be
// changed, for this tab (sessionStorage), so that a reload keeps the shell.
import { defineStore } from 'pinia'
import { api } from '../api/client'

const KEY = 'kestova.session'

interface Stored {
  user: string
  mustChangePassword: boolean
}

function load(): Stored | null {
  try {
    const v = JSON.parse(sessionStorage.getItem(KEY) ?? 'null')
    return v && typeof v.user === 'string' ? v : null
  } catch {
    return null
  }
}

export const useSession = defineStore('session', {
  state: () => {
    const s = load()
    return { user: s?.user ?? '', mustChangePassword: s?.mustChangePassword ?? false }
  },
  getters: {
    loggedIn: (s) => s.user !== '',
  },
  actions: {
    persist() {
      if (this.user) sessionStorage.setItem(KEY, JSON.stringify({ user: this.user, mustChangePassword: this.mustChangePassword }))
      else sessionStorage.removeItem(KEY)
    },
    async login(user: string, password: string) {
      const r = await api.post('/api/login', { user, password }, { quiet: true })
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
        await api.post('/api/logout', null, { quiet: true })
      } finally {
        this.forget()
      }
    },
    // The server no longer knows the session (a 401).
    forget() {
      this.user = ''
      this.mustChangePassword = false
      this.persist()
    },
  },
})
