// The configuration form's choices as the server reads them.
export const LOG_LEVELS = ['debug', 'info', 'warn', 'error'] as const
export type LogLevel = (typeof LOG_LEVELS)[number]

// The level a stored log level means: the server takes it in any case and
// with spaces around, "warning" as "warn", and anything else (nothing set)
// as "info".
export function logLevelChoice(stored: string | undefined | null): LogLevel {
  const v = (stored ?? '').trim().toLowerCase()
  if (v === 'warning') return 'warn'
  return (LOG_LEVELS as readonly string[]).includes(v) ? (v as LogLevel) : 'info'
}

// A setting's label: its translation, or the key itself for a setting the
// pages have no text for yet.
export function settingLabel(key: string, has: (k: string) => boolean, translate: (k: string) => string): string {
  return has(`settings.${key}`) ? translate(`settings.${key}`) : key
}
