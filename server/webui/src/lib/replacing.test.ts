import { describe, expect, it } from 'vitest'
import { namedLike, sameName, tableFileName, templateFileName } from './replacing'

describe('sameName', () => {
  it.each([
    ['Země', ' ZEMĚ ', true],
    ['Faktura', 'faktura', true],
    ['Faktura', 'Faktury', false],
  ])('%s vs %s', (a, b, want) => expect(sameName(a, b)).toBe(want))
})

describe('namedLike', () => {
  const list = [{ id: '1', name: 'Země' }, { id: '2', name: 'Stavy' }]
  it('finds the record of the same name', () => expect(namedLike(list, 'země')?.id).toBe('1'))
  it('leaves out the record itself', () => expect(namedLike(list, 'Země', (x) => x.id, '1')).toBeUndefined())
  it('finds another record when renaming', () => expect(namedLike(list, 'stavy', (x) => x.id, '1')?.id).toBe('2'))
  it('never matches an empty name', () => expect(namedLike([{ name: '' }], ' ')).toBeUndefined())
})

describe('templateFileName', () => {
  it('reads the file name', () => expect(templateFileName('{"version":"1.0","name":" Faktura ","content":""}')).toBe('Faktura'))
  it('gives nothing for a broken file', () => expect(templateFileName('{')).toBeUndefined())
})

describe('tableFileName', () => {
  it.each([
    ['csv', 'Key,Value\ncz,Česko\n\nsk,Slovensko\n', 'Imported from CSV (2 entries)'],
    ['csv', 'Key,Value\r\ncz,Česko\r\n', 'Imported from CSV (1 entries)'],
    ['csv', 'Key,Value\n', undefined],
    ['json', '{"name":" Země ","entries":[]}', 'Země'],
    ['json', 'nope', undefined],
    ['yaml', 'uuid: x\nname: "Země"\ndescription: d\n', 'Země'],
    ['yaml', 'name: Stavy\n', 'Stavy'],
    ['yaml', 'Name: Stavy\n', undefined],
  ])('%s %j', (format, text, want) => expect(tableFileName(format, text)).toBe(want))
})
