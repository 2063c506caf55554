// Syntax highlighting of the output template language: plain text outside
// the actions, and inside each {{ ... }} action its keywords, fields,
// variables, strings, numbers, functions and comments. Gives HTML with every
// piece of the source escaped, one <span> per token.
export type TokenKind = 'text' | 'delim' | 'keyword' | 'field' | 'variable' | 'string' | 'number' | 'func' | 'comment' | 'punct'

export interface Token {
  kind: TokenKind
  text: string
}

const KEYWORDS = new Set(['if', 'else', 'end', 'range', 'with', 'define', 'template', 'block', 'break', 'continue', 'nil', 'true', 'false'])

function actionTokens(body: string, out: Token[]) {
  let i = 0
  while (i < body.length) {
    const rest = body.slice(i)
    let m: RegExpExecArray | null
    if ((m = /^\/\*[\s\S]*?(\*\/|$)/.exec(rest))) out.push({ kind: 'comment', text: m[0] })
    else if ((m = /^"(\\.|[^"\\])*"?|^`[^`]*`?|^'(\\.|[^'\\])*'?/.exec(rest))) out.push({ kind: 'string', text: m[0] })
    else if ((m = /^\$[A-Za-z0-9_]*/.exec(rest))) out.push({ kind: 'variable', text: m[0] })
    else if ((m = /^(\.[A-Za-z_][A-Za-z0-9_]*)+|^\./.exec(rest))) out.push({ kind: 'field', text: m[0] })
    else if ((m = /^-?\d+(\.\d+)?/.exec(rest))) out.push({ kind: 'number', text: m[0] })
    else if ((m = /^[A-Za-z_][A-Za-z0-9_]*/.exec(rest))) out.push({ kind: KEYWORDS.has(m[0]) ? 'keyword' : 'func', text: m[0] })
    else if ((m = /^\s+/.exec(rest))) out.push({ kind: 'text', text: m[0] })
    else m = /^./s.exec(rest)!, out.push({ kind: 'punct', text: m[0] })
    i += m[0].length
  }
}

export function tokenize(src: string): Token[] {
  const out: Token[] = []
  let i = 0
  while (i < src.length) {
    const open = src.indexOf('{{', i)
    if (open < 0) {
      out.push({ kind: 'text', text: src.slice(i) })
      break
    }
    if (open > i) out.push({ kind: 'text', text: src.slice(i, open) })
    let close = src.indexOf('}}', open + 2)
    // A comment may hold "}}" only at its end: look for "*/}}" first.
    const commentStart = /^\{\{-?\s*\/\*/.exec(src.slice(open))
    if (commentStart) {
      const end = src.indexOf('*/', open + commentStart[0].length)
      if (end >= 0) close = src.indexOf('}}', end)
    }
    const unterminated = close < 0
    const end = unterminated ? src.length : close
    let left = '{{'
    let inner = src.slice(open + 2, end)
    if (inner.startsWith('- ')) (left = '{{-'), (inner = inner.slice(1))
    let right = unterminated ? '' : '}}'
    if (!unterminated && / -$/.test(inner)) (right = '-}}'), (inner = inner.slice(0, -1))
    out.push({ kind: 'delim', text: left })
    actionTokens(inner, out)
    if (right) out.push({ kind: 'delim', text: right })
    i = unterminated ? src.length : close + 2
  }
  return out
}

export function escapeHtml(s: string): string {
  return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;')
}

export function highlight(src: string): string {
  return tokenize(src)
    .map((t) => (t.kind === 'text' ? escapeHtml(t.text) : `<span class="tk-${t.kind}">${escapeHtml(t.text)}</span>`))
    .join('')
}
