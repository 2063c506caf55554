import { describe, expect, it } from 'vitest'
import cs from '../locales/cs'
import en from '../locales/en'
import { badgeLabelKeys, badgeTitle } from './badgeLabels'

function lookup(messages: Record<string, unknown>) {
  return (key: string) => key.split('.').reduce<unknown>((m, k) => (m as Record<string, unknown>)?.[k], messages) as string
}

describe('badgeTitle', () => {
  it('says every label the server sends in both languages, the Czech one as the server does', () => {
    for (const [label, key] of Object.entries(badgeLabelKeys)) {
      expect(badgeTitle(label, lookup(cs)), key).toBe(label)
      const english = badgeTitle(label, lookup(en))
      expect(english, key).toBeTruthy()
      expect(english, key).not.toMatch(/[áčďéěíňóřšťúůýž]/i)
    }
  })
  it('leaves a label it does not know as sent', () => {
    expect(badgeTitle('Nový odznak', lookup(en))).toBe('Nový odznak')
  })
})
