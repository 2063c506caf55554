// Sorting and text filtering of the pages' record tables.
import { computed, reactive, ref } from 'vue'

export type SortDir = 1 | -1
export interface Sort {
  key: string
  dir: SortDir
}
// How a row shows in a column, for sorting and for the filter.
export type Columns<T> = Record<string, (row: T) => unknown>

const collator = new Intl.Collator(['cs', 'en'], { numeric: true, sensitivity: 'base' })

// Orders two cell values: empty ones last, numbers and booleans by value,
// dates and texts by the collation of the pages' languages.
export function compareCells(a: unknown, b: unknown): number {
  const empty = (v: unknown) => v === null || v === undefined || v === ''
  if (empty(a) || empty(b)) return empty(a) === empty(b) ? 0 : empty(a) ? 1 : -1
  if (typeof a === 'number' && typeof b === 'number') return a - b
  if (typeof a === 'boolean' && typeof b === 'boolean') return Number(a) - Number(b)
  return collator.compare(String(a), String(b))
}

// The text of a cell as the filter reads it, lower-case and without
// diacritics.
export function foldText(v: unknown): string {
  if (v === null || v === undefined) return ''
  const s = Array.isArray(v) ? v.join(' ') : String(v)
  return s.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase()
}

// The rows whose cells hold the text, sorted by the column (empty cells
// last either way); the order of equal rows is kept.
export function viewRows<T>(rows: readonly T[], columns: Columns<T>, filter: string, sort: Sort | null): T[] {
  const needle = foldText(filter.trim())
  const fns = Object.values(columns)
  let out = needle ? rows.filter((r) => fns.some((f) => foldText(f(r)).includes(needle))) : [...rows]
  const by = sort ? columns[sort.key] : undefined
  if (sort && by) {
    const empty = (v: unknown) => v === null || v === undefined || v === ''
    const order = (a: unknown, b: unknown) => (empty(a) || empty(b) ? compareCells(a, b) : compareCells(a, b) * sort.dir)
    out = out.map((r, i) => ({ r, i })).sort((x, y) => order(by(x.r), by(y.r)) || x.i - y.i).map((x) => x.r)
  }
  return out
}

// The next sort of a click on a column head: ascending, descending, none.
export function nextSort(current: Sort | null, key: string): Sort | null {
  if (!current || current.key !== key) return { key, dir: 1 }
  return current.dir === 1 ? { key, dir: -1 } : null
}

export interface TableView<T> {
  filter: string
  sort: Sort | null
  readonly rows: T[]
  sortBy(key: string): void
}

// A table's view for a template: `view.rows` in the v-for, `view.filter`
// on the filter field, `view.sort` and `view.sortBy` on the column heads.
export function useTableView<T>(source: () => readonly T[], columns: Columns<T>): TableView<T> {
  const filter = ref('')
  const sort = ref<Sort | null>(null)
  const rows = computed(() => viewRows(source(), columns, filter.value, sort.value))
  return reactive({ filter, sort, rows, sortBy: (key: string) => (sort.value = nextSort(sort.value, key)) }) as TableView<T>
}

// Every row of a route that pages its results and cannot search them:
// page after page until a short one (at most `most` rows).
export async function fetchAllPages<T>(fetchPage: (offset: number, limit: number) => Promise<T[]>, limit = 1000, most = 100000): Promise<T[]> {
  const out: T[] = []
  while (out.length < most) {
    const page = await fetchPage(out.length, limit)
    out.push(...page)
    if (page.length < limit) break
  }
  return out
}
