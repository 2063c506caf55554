// Reconnect delays of the live connection: doubling from one second up to
// thirty, with up to a fifth more at random so that pages do not come back
// all at once after a server restart.
export function reconnectDelay(attempt: number, random: () => number = Math.random): number {
  const base = Math.min(30000, 1000 * 2 ** Math.max(0, attempt))
  return Math.round(base * (1 + 0.2 * random()))
}
