// A list of files the server stores (crash reports, installers): reading
// it, and deleting one after a question, each with the page's own texts
// (<texts>.deleteConfirm with {name}, <texts>.deleted).
import { ref, type Ref } from 'vue'
import { useI18n } from 'vue-i18n'
import { api } from '../../api/client'
import { useAsk } from '../ask'
import { toastBus } from '../../toast'
import { fileURL } from './maintenance'

export interface StoredFiles<T> {
  files: Ref<T[]>
  loaded: Ref<boolean>
  load: () => Promise<void>
  remove: (f: T) => void
}

export function useStoredFiles<T extends { filename: string }>(o: {
  list: string
  item: string
  texts: string
  pick: (body: unknown) => T[]
}): StoredFiles<T> {
  const { t } = useI18n()
  const ask = useAsk()
  const files = ref<T[]>([]) as Ref<T[]>
  const loaded = ref(false)

  async function load() {
    try {
      files.value = o.pick((await api.get(o.list)).data)
    } finally {
      loaded.value = true
    }
  }

  function remove(f: T) {
    ask({
      message: t(`${o.texts}.deleteConfirm`, { name: f.filename }),
      accept: async () => {
        try {
          await api.delete(fileURL(o.item, f.filename))
          toastBus.success(t(`${o.texts}.deleted`))
        } finally {
          await load()
        }
      },
    })
  }

  return { files, loaded, load, remove }
}
