import { describe, expect, it } from 'vitest'
import { crlFileName, downloadContents, flattenTree, toBase64 } from './certificates'

describe('crlFileName', () => {
  it.each([
    ['Root CA (2024)', 'Root_CA_2024.crl'],
    ['Kestova Test CA', 'Kestova_Test_CA.crl'],
    ['__a__b__', 'a_b.crl'],
    ['Česká CA', 'esk_CA.crl'],
    ['a-b_c', 'a-b_c.crl'],
    ['(( ))', ''],
  ])('%s -> %s', (name, want) => {
    expect(crlFileName(name)).toBe(want)
  })
})

describe('flattenTree', () => {
  it('lists each CA before what it issued, with depths', () => {
    const tree = [
      { uuid: 'root', children: [{ uuid: 'sub', children: [{ uuid: 'leaf' }] }, { uuid: 'srv' }] },
      { uuid: 'alone', children: [] },
    ]
    expect(flattenTree(tree).map((r) => `${r.item.uuid}:${r.depth}`)).toEqual(['root:0', 'sub:1', 'leaf:2', 'srv:1', 'alone:0'])
  })
})

describe('downloads', () => {
  it('offers the key only where there is one', () => {
    expect(downloadContents('cert-key')).toContain('cert-key')
    expect(downloadContents('cert-only')).toEqual(['cert-only'])
    expect(downloadContents('csr')).toEqual([])
  })
  it('encodes bytes as Base64, also beyond one chunk', () => {
    expect(toBase64(new Uint8Array([0, 255, 16]))).toBe('AP8Q')
    const big = new Uint8Array(70000).fill(65)
    expect(atob(toBase64(big)).length).toBe(70000)
  })
})
