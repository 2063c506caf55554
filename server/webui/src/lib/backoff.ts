import { isAxiosError } from 'axios'

// Reconnect delays of the live connection: doubling from one second up to
// thirty, with up to a fifth more at random so that pages do not come back
// all at once after a server restart.
export function reconnectDelay(attempt: number, random: () => number = Math.random): number {
  const base = Math.min(30000, 1000 * 2 ** Math.max(0, attempt))
  return Math.round(base * (1 + 0.2 * random()))
}

// True for a request that got no answer at all: the connection failed or
// ended before a response came, as when the server restarts its listener.
export function unanswered(e: unknown): boolean {
  return isAxiosError(e) && !e.response
}

// Runs `fn`, and again after the reconnect delays while it fails without an
// answer, `attempts` times at most; any other failure, and the last one,
// goes to the caller.
export async function whileUnanswered<T>(
  fn: () => Promise<T>,
  attempts = 6,
  wait: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms)),
): Promise<T> {
  for (let attempt = 0; ; attempt++) {
    try {
      return await fn()
    } catch (e) {
      if (!unanswered(e) || attempt + 1 >= attempts) throw e
      await wait(reconnectDelay(attempt))
    }
  }
}
