// The program's page runtime (window.kestova): bound calls by id and the
// program's page events.

export type Listener = (...values: unknown[]) => void

interface Runtime {
  call(id: number, ...args: unknown[]): Promise<unknown>
  on(name: string, fn: Listener): () => void
  ready(): Promise<unknown>
}

declare global {
  interface Window {
    kestova?: Runtime
  }
}

function runtime(): Runtime {
  const r = window.kestova
  if (!r) throw new Error('the program runtime is not available')
  return r
}

// Calls a bound method by id; the promise fails with the method's error text.
export function call<T = unknown>(id: number, ...args: unknown[]): Promise<T> {
  try {
    return runtime().call(id, ...args) as Promise<T>
  } catch (e) {
    return Promise.reject(e)
  }
}

// Listens for a page event; the returned function removes the listener.
export function on(name: string, fn: Listener): () => void {
  return runtime().on(name, fn)
}

// The first value of an event whose data is a list.
export function firstValue(values: unknown[]): unknown {
  return Array.isArray(values) ? values[0] : values
}

// The id of a bound method: the 32-bit FNV-1a hash of "main.<service>.<method>".
export function bindingId(service: string, method: string): number {
  const text = new TextEncoder().encode(`main.${service}.${method}`)
  let h = 0x811c9dc5
  for (const b of text) {
    h ^= b
    h = Math.imul(h, 0x01000193) >>> 0
  }
  return h >>> 0
}

// Tells the program that the page is up.
export function ready(): Promise<unknown> {
  try {
    return runtime().ready()
  } catch (e) {
    return Promise.reject(e)
  }
}
