// The requests that met an expired session, waiting for a new login: the
// first one opens the login dialog, every one waits for the same outcome,
// and a login lets them all be sent again.
export interface Reauth {
  // Resolves true once the user has logged in again, false when they gave
  // up (a logout, the login page).
  wait(): Promise<boolean>
  // Whether requests are waiting (the dialog is open).
  readonly pending: boolean
  // Ends the wait with its outcome.
  done(loggedIn: boolean): void
  // Called when the first request starts waiting.
  onOpen(fn: () => void): void
}

export function createReauth(): Reauth {
  let waiting: Promise<boolean> | null = null
  let finish: (ok: boolean) => void = () => {}
  let open: () => void = () => {}
  return {
    wait() {
      if (!waiting) {
        waiting = new Promise<boolean>((resolve) => (finish = resolve))
        open()
      }
      return waiting
    },
    get pending() {
      return waiting !== null
    },
    done(loggedIn) {
      const f = finish
      waiting = null
      finish = () => {}
      f(loggedIn)
    },
    onOpen(fn) {
      open = fn
    },
  }
}
