// The menu badges of GET /api/v1/badges, fetched again on "badge_refresh".
import { defineStore } from 'pinia'
import { api } from '../api/client'

export interface MenuBadge {
  count: number
  severity: 'danger' | 'warn' | 'info'
  label: string
}

export const useBadges = defineStore('badges', {
  state: () => ({ badges: {} as Record<string, MenuBadge> }),
  actions: {
    async refresh() {
      try {
        const r = await api.get('/api/v1/badges', { quiet: true })
        this.badges = r.data?.badges ?? {}
      } catch {
        this.badges = {}
      }
    },
  },
})
