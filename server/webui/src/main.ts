import { createApp } from 'vue'
import { createPinia } from 'pinia'
import PrimeVue from 'primevue/config'
import ToastService from 'primevue/toastservice'
import ConfirmationService from 'primevue/confirmationservice'
import Aura from '@primeuix/themes/aura'
import 'primeicons/primeicons.css'
import './style.css'
import App from './App.vue'
import { i18n, storedLanguage } from './i18n'
import { router } from './router'
import { setClientHooks } from './api/client'
import { useSession } from './stores/session'
import { useLive } from './stores/live'
import { toastBus } from './toast'

const app = createApp(App)
app.use(createPinia())
app.use(i18n)
app.use(router)
app.use(PrimeVue, { theme: { preset: Aura, options: { darkModeSelector: false } } })
app.use(ToastService)
app.use(ConfirmationService)
document.documentElement.lang = storedLanguage()

setClientHooks({
  unauthorized: () => {
    useSession().forget()
    useLive().stop()
    const current = router.currentRoute.value
    if (current.name !== 'login') {
      router.push({ name: 'login', query: current.fullPath !== '/' ? { redirect: current.fullPath } : {} })
    }
  },
  toast: (text) => toastBus.error(text),
})

app.mount('#app')
