// The hash routes; each view's script is loaded when its route is first visited.
import { createRouter, createWebHashHistory, type RouteRecordRaw, type Router } from 'vue-router'

export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'Blank', component: () => import('./views/BlankView.vue') },
  { path: '/datasource', name: 'Datasource', component: () => import('./views/DatasourceView.vue') },
  { path: '/processing', name: 'Processing', component: () => import('./views/ProcessingView.vue') },
  { path: '/selectAddress', name: 'SelectAddress', component: () => import('./views/AddressSelectView.vue') },
  { path: '/result', name: 'Result', component: () => import('./views/ResultView.vue') },
  { path: '/export', name: 'Export', component: () => import('./views/ExportView.vue') },
  { path: '/print', name: 'Print', component: () => import('./views/PrintView.vue') },
]

export function makeRouter(list: RouteRecordRaw[] = routes): Router {
  const router = createRouter({ history: createWebHashHistory(), routes: list })
  followAddressWhileStarting(router)
  return router
}

// The program moves a window to another view by changing its address, and
// may do so while the first view's script still loads (a read confirmed
// while the window opens). The router listens for address changes only once
// its first navigation is done, and that navigation ends by writing its own
// address back, so the view asked for in the meantime would be lost, the
// window left on the earlier one. The last address asked for until then is
// followed once the router is ready.
function followAddressWhileStarting(router: Router): void {
  let asked: string | null = null
  const remember = () => {
    asked = window.location.hash
  }
  window.addEventListener('hashchange', remember)
  window.addEventListener('popstate', remember)
  const stop = () => {
    window.removeEventListener('hashchange', remember)
    window.removeEventListener('popstate', remember)
  }
  router.isReady().then(
    () => {
      stop()
      if (asked === null) return
      const path = asked.replace(/^#/, '') || '/'
      if (path !== router.currentRoute.value.fullPath) router.replace(path).catch((e) => console.error('router', e))
    },
    stop,
  )
}
