// The hash routes; each view's script is loaded when its route is first visited.
import { createRouter, createWebHashHistory, type RouteRecordRaw } from 'vue-router'

export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'Blank', component: () => import('./views/BlankView.vue') },
  { path: '/datasource', name: 'Datasource', component: () => import('./views/DatasourceView.vue') },
  { path: '/processing', name: 'Processing', component: () => import('./views/ProcessingView.vue') },
  { path: '/selectAddress', name: 'SelectAddress', component: () => import('./views/AddressSelectView.vue') },
  { path: '/result', name: 'Result', component: () => import('./views/ResultView.vue') },
  { path: '/export', name: 'Export', component: () => import('./views/ExportView.vue') },
  { path: '/print', name: 'Print', component: () => import('./views/PrintView.vue') },
]

export function makeRouter() {
  return createRouter({ history: createWebHashHistory(), routes })
}
