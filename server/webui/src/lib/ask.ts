// The pages' one confirmation dialog: "Potvrzení" with the action's own
// label ("Smazat" unless given) beside "Zrušit".
import { useI18n } from 'vue-i18n'
import { useConfirm } from 'primevue/useconfirm'

export interface Ask {
  message: string
  accept: () => unknown
  acceptLabel?: string
  rejectLabel?: string
}

export function useAsk() {
  const { t } = useI18n()
  const confirm = useConfirm()
  return (a: Ask) =>
    confirm.require({
      header: t('common.confirm'),
      message: a.message,
      acceptLabel: a.acceptLabel ?? t('common.delete'),
      rejectLabel: a.rejectLabel ?? t('common.cancel'),
      accept: a.accept,
    })
}
