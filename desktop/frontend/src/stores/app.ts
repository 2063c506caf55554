// The store "app": the configuration that the shell fetched at start.
import { defineStore } from 'pinia'
import type { TConfig } from '../models'

export const useAppStore = defineStore('app', {
  state: () => ({ config: { serverUrl: '', validateCert: false } as Pick<TConfig, 'serverUrl' | 'validateCert'> }),
  actions: {
    setConfig(c: TConfig) {
      this.config = { serverUrl: c.serverUrl, validateCert: c.validateCert }
    },
  },
})
