import { describe, expect, it } from 'vitest'
import { highlight, tokenize } from './highlight'

const kinds = (src: string) => tokenize(src).map((t) => `${t.kind}:${t.text}`)

describe('template highlighting', () => {
  it.each([
    ['Hello {{.FamilyName}}!', ['text:Hello ', 'delim:{{', 'field:.FamilyName', 'delim:}}', 'text:!']],
    ['{{- if eq .Sex "M" -}}', ['delim:{{-', 'text: ', 'keyword:if', 'text: ', 'func:eq', 'text: ', 'field:.Sex', 'text: ', 'string:"M"', 'text: ', 'delim:-}}']],
    ['{{range $i, $x := .List}}{{end}}', ['delim:{{', 'keyword:range', 'text: ', 'variable:$i', 'punct:,', 'text: ', 'variable:$x', 'text: ', 'punct::', 'punct:=', 'text: ', 'field:.List', 'delim:}}', 'delim:{{', 'keyword:end', 'delim:}}']],
    ['{{/* a }} b */}}x', ['delim:{{', 'comment:/* a }} b */', 'delim:}}', 'text:x']],
    ['{{ printf "%d" 42', ['delim:{{', 'text: ', 'func:printf', 'text: ', 'string:"%d"', 'text: ', 'number:42']],
  ])('%s', (src, want) => {
    expect(kinds(src)).toEqual(want)
  })

  it('keeps every character of the source, escaped', () => {
    const src = '<b>{{.A}} & {{"<x>"}}</b>\n{{'
    const html = highlight(src)
    expect(html).not.toContain('<b>')
    const text = html.replace(/<\/?span[^>]*>/g, '').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&amp;/g, '&')
    expect(text).toBe(src)
  })
})
