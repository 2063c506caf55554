// The text filter above a table: one global "contains" filter.
import { ref } from 'vue'
import { FilterMatchMode } from '@primevue/core/api'

export function useTableFilter() {
  return ref({ global: { value: null as string | null, matchMode: FilterMatchMode.CONTAINS } })
}
