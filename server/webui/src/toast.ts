// Error toasts from outside components (the HTTP client): App.vue connects
// this bus to PrimeVue's toast service.
type Show = (severity: 'error' | 'success' | 'info' | 'warn', text: string) => void

let show: Show = () => {}
export const toastBus = {
  connect(fn: Show) {
    show = fn
  },
  error(text: string) {
    show('error', text)
  },
  success(text: string) {
    show('success', text)
  },
  info(text: string) {
    show('info', text)
  },
}
