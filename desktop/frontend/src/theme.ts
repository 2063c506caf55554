// The system theme on the page root: data-theme and the accent variables.
import { GetSystemColors } from './bindings/main'
import type { SystemColors } from './models'

export const fallbackColors = { accentColor: '#0078D4', accentLight: '#106EBE', accentDark: '#005A9E' }

function prefersDark(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-color-scheme: dark)').matches
}

export function setTheme(root: HTMLElement, c: SystemColors): void {
  root.setAttribute('data-theme', c.theme)
  root.style.setProperty('--system-accent', c.accentColor)
  root.style.setProperty('--system-accent-light', c.accentLight)
  root.style.setProperty('--system-accent-dark', c.accentDark)
}

// The program's colours; when the call fails the browser's preference and
// the fallback colours.
export async function applyTheme(
  root: HTMLElement = document.documentElement,
  colors: () => Promise<SystemColors> = GetSystemColors,
): Promise<void> {
  try {
    setTheme(root, await colors())
  } catch {
    setTheme(root, { theme: prefersDark() ? 'dark' : 'light', ...fallbackColors })
  }
}

// Applies the theme again whenever the browser's dark preference changes.
export function followColorScheme(apply: () => void): () => void {
  if (typeof window.matchMedia !== 'function') return () => {}
  const q = window.matchMedia('(prefers-color-scheme: dark)')
  q.addEventListener('change', apply)
  return () => q.removeEventListener('change', apply)
}
