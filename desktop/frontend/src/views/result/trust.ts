// Trust-score bands: colour and label of a score from 0 to 100.

export type BandColor = 'green' | 'yellow' | 'orange' | 'red'

export interface TrustBand {
  score: number
  color: BandColor
  label: string
}

const bands: Array<{ min: number; color: BandColor; label: string }> = [
  { min: 90, color: 'green', label: 'Velmi vysoká důvěryhodnost' },
  { min: 80, color: 'green', label: 'Vysoká důvěryhodnost' },
  { min: 60, color: 'yellow', label: 'Střední důvěryhodnost' },
  { min: 40, color: 'orange', label: 'Nízká důvěryhodnost' },
  { min: -Infinity, color: 'red', label: 'Velmi nízká důvěryhodnost' },
]

// A missing or unreadable score counts as 0.
export function trustBand(score: unknown): TrustBand {
  const n = typeof score === 'number' && Number.isFinite(score) ? Math.min(100, Math.max(0, Math.round(score))) : 0
  const band = bands.find((b) => n >= b.min)!
  return { score: n, color: band.color, label: band.label }
}
