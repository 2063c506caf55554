// The pages' areas beyond the first ones: each src/areas/<name>.area.ts
// brings its routes (children of the shell), its menu entries, its texts in
// both languages and the server texts it knows, and the router, the menu
// and the translations take them in from here.
//
//   const area: Area = {
//     order: 30,
//     routes: [{ path: 'groups', name: 'groups', component: () => import('../pages/groups/GroupsPage.vue') }],
//     menu: [{ heading: 'groups.area' }, { name: 'groups', icon: 'pi pi-users', label: 'groups.menu' }],
//     messages: { cs: { groups: { ... } }, en: { groups: { ... } } },
//   }
//   export default area
//
// An area file is read while the translations are being made: it may import
// plain data and types, never a module that reaches the HTTP client or i18n.
import type { RouteRecordRaw } from 'vue-router'

export interface AreaMenuEntry {
  // A heading above the entries that follow (a translation key) ...
  heading?: string
  // ... or an entry: the route's name, its icon, its label (a translation
  // key) and the key of its menu badge in GET /api/v1/badges.
  name?: string
  icon?: string
  label?: string
  badge?: string
  // Further route names under which the entry shows as the current one.
  alsoActive?: string[]
}

export type Messages = Record<string, unknown>

export interface Area {
  // Where the area's menu entries stand: lower first.
  order: number
  routes: RouteRecordRaw[]
  menu: AreaMenuEntry[]
  // The area's own texts; keys are namespaced by the area (groups.*, ...).
  messages?: { cs: Messages; en: Messages }
  // The server's own texts (an "error" or "message" of a reply) that the
  // area knows, each with the translation key that says it in the page's
  // language. A key ending in ": " matches every text that starts with it
  // (a text with a detail after it).
  serverTexts?: Record<string, string>
}

const modules = import.meta.glob<{ default: Area }>('./*.area.ts', { eager: true })

export const areas: Area[] = Object.values(modules)
  .map((m) => m.default)
  .sort((a, b) => a.order - b.order)

function merge(into: Messages, from: Messages) {
  for (const [k, v] of Object.entries(from)) {
    const have = into[k]
    if (have && typeof have === 'object' && v && typeof v === 'object' && !Array.isArray(v)) merge(have as Messages, v as Messages)
    else into[k] = v
  }
  return into
}

// The base texts of a language with every area's texts merged in.
export function withAreaMessages(lang: 'cs' | 'en', base: Messages): Messages {
  const out = merge({}, base)
  for (const a of areas) if (a.messages) merge(out, a.messages[lang])
  return out
}
