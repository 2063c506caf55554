// Writes src/views/result/countries.json: the alpha-3 to alpha-2 table of
// Debian's iso-codes (iso_3166-1.json) with XKX, EUE and UNO added, and for
// cs, en, de, sk and pl the short name of every alpha-2 code but UN, taken
// from Node's Intl.DisplayNames. Run once by hand when iso-codes or Node's
// ICU data change; the build reads only the committed JSON.
//
//   node tools/gen-countries.mjs [path of iso_3166-1.json]
import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
const source = process.argv[2] ?? '/usr/share/iso-codes/json/iso_3166-1.json'
const out = path.join(here, '..', 'src', 'views', 'result', 'countries.json')
const languages = ['cs', 'en', 'de', 'sk', 'pl']
const extra = { XKX: 'XK', EUE: 'EU', UNO: 'UN' }
// Codes whose name is not shown: the United Nations reads as its code alone.
const unnamed = new Set(['UN'])

const entries = JSON.parse(fs.readFileSync(source, 'utf8'))['3166-1']
if (!Array.isArray(entries) || entries.length === 0) throw new Error(`no countries in ${source}`)

const alpha3 = {}
for (const e of entries) {
  if (!/^[A-Z]{3}$/.test(e.alpha_3) || !/^[A-Z]{2}$/.test(e.alpha_2)) throw new Error(`bad entry ${JSON.stringify(e)}`)
  alpha3[e.alpha_3] = e.alpha_2
}
Object.assign(alpha3, extra)

const codes = [...new Set(Object.values(alpha3))].filter((c) => !unnamed.has(c)).sort()
const names = {}
for (const lang of languages) {
  const dn = new Intl.DisplayNames([lang], { type: 'region', fallback: 'none' })
  names[lang] = {}
  for (const code of codes) {
    const name = dn.of(code)
    if (!name) throw new Error(`no ${lang} name for ${code}`)
    names[lang][code] = name
  }
}

const sorted = Object.fromEntries(Object.entries(alpha3).sort(([a], [b]) => a.localeCompare(b)))
fs.writeFileSync(out, JSON.stringify({ alpha3: sorted, names }, null, 1) + '\n')
console.log(`${out}: ${Object.keys(sorted).length} alpha-3 codes, ${codes.length} names per language`)
