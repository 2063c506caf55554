// Paging over routes that take "offset" and "limit": the page shown, the
// number of pages when the total is known, and the offsets of the
// neighbouring pages. A route that gives no total (the stoplist records)
// has a next page while a full page came back.
export interface PageState {
  offset: number
  limit: number
  // Matches of the whole query; undefined when the route does not say.
  total?: number
  // Rows of the page that came back.
  rows: number
}

export interface PageView {
  page: number // from 1
  pages?: number // undefined without a total
  first: number // the number of the first row shown, 0 for none
  last: number
  prev?: number // the offset of the previous page
  next?: number // the offset of the next page
}

export function clampLimit(limit: number, fallback = 100): number {
  return Number.isInteger(limit) && limit >= 1 && limit <= 1000 ? limit : fallback
}

export function pageView(s: PageState): PageView {
  const limit = clampLimit(s.limit)
  const offset = Number.isInteger(s.offset) && s.offset > 0 ? s.offset : 0
  const page = Math.floor(offset / limit) + 1
  const pages = s.total === undefined ? undefined : Math.max(1, Math.ceil(s.total / limit))
  const first = s.rows > 0 ? offset + 1 : 0
  const last = offset + s.rows
  const prev = offset > 0 ? Math.max(0, offset - limit) : undefined
  const more = s.total === undefined ? s.rows >= limit : offset + s.rows < s.total
  return { page, pages, first, last, prev, next: more ? offset + limit : undefined }
}
