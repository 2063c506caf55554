import { createRouter, createWebHashHistory, type RouteLocationNormalized } from 'vue-router'
import { useSession } from './stores/session'
import { areas } from './areas'

export const router = createRouter({
  history: createWebHashHistory(),
  routes: [
    { path: '/login', name: 'login', component: () => import('./pages/LoginPage.vue'), meta: { public: true } },
    { path: '/change-password', name: 'change-password', component: () => import('./pages/ChangePasswordPage.vue') },
    {
      path: '/',
      component: () => import('./components/AppShell.vue'),
      children: [
        { path: '', name: 'dashboard', component: () => import('./pages/DashboardPage.vue') },
        { path: 'config', name: 'config', component: () => import('./pages/ConfigPage.vue') },
        { path: 'templates', name: 'templates', component: () => import('./pages/TemplatesPage.vue') },
        { path: 'templates/:id', name: 'template', component: () => import('./pages/TemplateEditorPage.vue'), props: true },
        { path: 'translations', name: 'translations', component: () => import('./pages/TranslationsPage.vue') },
        { path: 'specimens', name: 'specimens', component: () => import('./pages/SpecimensPage.vue') },
        { path: 'checks/lists', name: 'official-lists', component: () => import('./pages/OfficialListsPage.vue') },
        { path: 'checks/stoplists', name: 'stoplists', component: () => import('./pages/StoplistsPage.vue') },
        { path: 'certificates', name: 'certificates', component: () => import('./pages/CertificatesPage.vue') },
        { path: 'certificates/external', name: 'external-cas', component: () => import('./pages/ExternalCAsPage.vue') },
        ...areas.flatMap((a) => a.routes),
      ],
    },
    { path: '/:rest(.*)*', redirect: '/' },
  ],
})

// Where a request for `to` leads: the login page for a visitor (keeping the
// page wanted), the password change while the initial password is in use.
export function guard(to: RouteLocationNormalized, loggedIn: boolean, mustChange: boolean) {
  if (to.meta.public) return loggedIn && to.name === 'login' && !mustChange ? { name: 'dashboard' } : true
  if (!loggedIn) return { name: 'login', query: to.fullPath !== '/' ? { redirect: to.fullPath } : {} }
  if (mustChange && to.name !== 'change-password') return { name: 'change-password', query: to.query }
  if (!mustChange && to.name === 'change-password') return { name: 'dashboard' }
  return true
}

router.beforeEach((to) => {
  const s = useSession()
  return guard(to, s.loggedIn, s.mustChangePassword)
})
