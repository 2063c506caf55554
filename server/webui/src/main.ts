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
import { reauth, useSession } from './stores/session'
import { useLive } from './stores/live'
import { toastBus } from './toast'

const app = createApp(App)
app.use(createPinia())
app.use(i18n)
app.use(PrimeVue, { theme: { preset: Aura, options: { darkModeSelector: false } } })
app.use(ToastService)
app.use(ConfirmationService)
document.documentElement.lang = storedLanguage()

setClientHooks({
  // A page that was logged in asks for a new login over itself and keeps
  // the request waiting; elsewhere the request fails and the login page
  // opens, keeping the page wanted.
  unauthorized: async () => {
    const session = useSession()
    useLive().stop()
    if (session.loggedIn && router.currentRoute.value.name !== 'login') {
      session.expired = true
      return reauth.wait()
    }
    session.forget()
    const current = router.currentRoute.value
    if (current.name && current.name !== 'login') {
      router.push({ name: 'login', query: current.fullPath !== '/' ? { redirect: current.fullPath } : {} })
    }
    return false
  },
  toast: (text) => toastBus.error(text),
})

// A login in another tab of the browser sets the cookie for this one too:
// an open login dialog asks the server again.
window.addEventListener('storage', (e) => {
  const session = useSession()
  if (e.key !== 'kestova.session' || !e.newValue || !session.expired) return
  session.restore().then(() => {
    if (!session.loggedIn || !session.expired) return
    session.expired = false
    useLive().start()
    reauth.done(true)
  })
})

// The cookie's session is asked for before the first page is chosen.
useSession()
  .restore()
  .finally(() => {
    app.use(router)
    app.mount('#app')
  })
