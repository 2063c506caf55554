// Asks before a changed form is left: a route change goes on only once the
// user has confirmed, and closing or reloading the tab gets the browser's
// own question.
//
//   const dirty = computed(() => JSON.stringify(form.value) !== saved.value)
//   useLeaveGuard(() => dirty.value)
import { onBeforeUnmount, onMounted, watch } from 'vue'
import { onBeforeRouteLeave } from 'vue-router'
import { useI18n } from 'vue-i18n'
import { useConfirm } from 'primevue/useconfirm'

export function useLeaveGuard(isDirty: () => boolean) {
  const { t } = useI18n()
  const confirm = useConfirm()
  const beforeUnload = (e: BeforeUnloadEvent) => {
    if (!isDirty()) return
    e.preventDefault()
    e.returnValue = ''
  }
  onMounted(() => window.addEventListener('beforeunload', beforeUnload))
  onBeforeUnmount(() => window.removeEventListener('beforeunload', beforeUnload))
  onBeforeRouteLeave(() => {
    if (!isDirty()) return true
    return new Promise<boolean>((resolve) =>
      confirm.require({
        header: t('common.confirm'),
        message: t('common.leaveChanged'),
        acceptLabel: t('common.leave'),
        rejectLabel: t('common.stay'),
        accept: () => resolve(true),
        reject: () => resolve(false),
        onHide: () => resolve(false),
      }),
    )
  })
}

// The guard of a form held in refs: `source` gives them (the form, and
// whatever else the form edits), and a new value put in one of them (a
// form opened, loaded or saved) is the form's unchanged state; `open` says
// whether the form is on screen at all (a dialog).
//
//   const { mark } = useFormGuard(() => [form.value, creds.value], () => !!form.value)
//   ... after a save that keeps the same objects: mark()
//
// A save the user may go on editing during marks what it sent, so that an
// edit made meanwhile still counts as unsaved:
//
//   const sent = snapshot(); await api.put(url, JSON.parse(sent)); mark(sent)
export function useFormGuard(source: () => unknown, open: () => boolean = () => true) {
  const snap = () => JSON.stringify(source() ?? null)
  let saved = snap()
  watch(source, () => {
    saved = snap()
  })
  const dirty = () => open() && snap() !== saved
  useLeaveGuard(dirty)
  return {
    dirty,
    snapshot: snap,
    // The form as it is now, or as it was in `state` (a snapshot), is saved.
    mark(state?: string) {
      saved = state ?? snap()
    },
  }
}
