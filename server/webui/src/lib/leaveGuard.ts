// Asks before a changed form is left: a route change goes on only once the
// user has confirmed, and closing or reloading the tab gets the browser's
// own question.
//
//   const dirty = computed(() => JSON.stringify(form.value) !== saved.value)
//   useLeaveGuard(() => dirty.value)
import { onBeforeUnmount, onMounted } from 'vue'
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
