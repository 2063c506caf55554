// The age text: the age, else the highest age limit reached.
import { isObject } from './json'

const limits: Array<[key: string, text: string]> = [
  ['ageOver65', '65+'],
  ['ageOver60', '60+'],
  ['ageOver21', '21+'],
  ['ageOver18', '18+'],
  ['ageOver15', '15+'],
]

// No post-processing record gives the empty text.
export function ageText(postProcessing: unknown): string {
  if (!isObject(postProcessing)) return ''
  const age = postProcessing.age
  if (typeof age === 'number' && Number.isFinite(age)) return String(age)
  for (const [key, shown] of limits) if (postProcessing[key] === true) return shown
  return '-'
}
