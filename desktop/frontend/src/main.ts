import { createApp } from 'vue'
import { createPinia } from 'pinia'
import PrimeVue from 'primevue/config'
import 'primeicons/primeicons.css'
import './style.css'
import App from './App.vue'
import PageHeader from './components/PageHeader.vue'
import TitleBar from './components/TitleBar.vue'
import { primeVueOptions } from './primevue'
import { makeRouter } from './router'
import { applyTheme, followColorScheme } from './theme'

// The theme first, then the application. The title bar and the header
// layout belong to the shell, so that a view loads its own script alone.
void applyTheme().finally(() => {
  followColorScheme(() => void applyTheme())
  createApp(App)
    .use(createPinia())
    .use(makeRouter())
    .use(PrimeVue, primeVueOptions)
    .component('TitleBar', TitleBar)
    .component('PageHeader', PageHeader)
    .mount('#app')
})
