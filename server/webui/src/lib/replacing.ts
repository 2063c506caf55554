// What a create or import would replace: the server merges a record into
// the one of the same name (trimmed, ignoring letter case), so the pages
// look for that record first and ask before anything of it is lost.

// Whether two names are the same name to the server.
export function sameName(a: string, b: string): boolean {
  return a.trim().toLowerCase() === b.trim().toLowerCase()
}

// The first record named `name`, other than the one with id `except`.
export function namedLike<T extends { name: string }>(list: T[], name: string, id?: (x: T) => string, except?: string): T | undefined {
  if (!name.trim()) return undefined
  return list.find((x) => sameName(x.name, name) && (except === undefined || !id || id(x) !== except))
}

// The name a ".ksttemplate" file imports under; undefined when the file
// cannot be read (the server then refuses it).
export function templateFileName(text: string): string | undefined {
  try {
    const v = JSON.parse(text)
    return typeof v?.name === 'string' ? v.name.trim() : undefined
  } catch {
    return undefined
  }
}

// The name a translation table file imports under, as the server names it:
// a CSV file by its number of entries, JSON and YAML by their "name".
export function tableFileName(format: string, text: string): string | undefined {
  if (format === 'csv') {
    const rows = text.split(/\r?\n/).filter((l) => l.trim() !== '')
    return rows.length < 2 ? undefined : `Imported from CSV (${rows.length - 1} entries)`
  }
  if (format === 'json') {
    try {
      const v = JSON.parse(text)
      return typeof v?.name === 'string' ? v.name.trim() : undefined
    } catch {
      return undefined
    }
  }
  const m = /^name:[ \t]*(.*)$/m.exec(text)
  if (!m) return undefined
  const raw = m[1].trim()
  const quoted = /^(["'])(.*)\1$/.exec(raw)
  return (quoted ? quoted[2] : raw).trim()
}
