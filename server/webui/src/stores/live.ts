// The live notifications: one WebSocket to "/ws" while logged in,
// reconnecting with back-off. Pages subscribe to the types they show.
import { defineStore } from 'pinia'
import { onBeforeUnmount } from 'vue'
import { reconnectDelay } from '../lib/backoff'

export interface Notification {
  type: string
  data?: unknown
}
type Listener = (n: Notification) => void

const listeners = new Set<{ types: string[]; fn: Listener }>()
let socket: WebSocket | null = null
let timer: ReturnType<typeof setTimeout> | null = null
let attempt = 0
let wanted = false

export function dispatch(n: Notification) {
  for (const l of [...listeners]) if (l.types.includes(n.type) || l.types.includes('*')) l.fn(n)
}

// Subscribes for the life of the calling component.
export function onNotification(types: string | string[], fn: Listener) {
  const entry = { types: Array.isArray(types) ? types : [types], fn }
  listeners.add(entry)
  onBeforeUnmount(() => listeners.delete(entry))
}

export const useLive = defineStore('live', {
  state: () => ({ connected: false, received: 0 }),
  actions: {
    start() {
      wanted = true
      if (!socket) this.open()
    },
    stop() {
      wanted = false
      if (timer) clearTimeout(timer)
      timer = null
      const s = socket
      socket = null
      s?.close()
      this.connected = false
    },
    open() {
      const url = `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws`
      const s = new WebSocket(url)
      socket = s
      s.onopen = () => {
        attempt = 0
        this.connected = true
      }
      s.onmessage = (ev) => {
        try {
          const n = JSON.parse(String(ev.data)) as Notification
          if (n && typeof n.type === 'string') {
            this.received++
            dispatch(n)
          }
        } catch {
          /* not a notification */
        }
      }
      s.onclose = () => {
        if (socket !== s) return
        socket = null
        this.connected = false
        if (!wanted) return
        timer = setTimeout(() => {
          timer = null
          if (wanted && !socket) this.open()
        }, reconnectDelay(attempt++))
      }
    },
  },
})
