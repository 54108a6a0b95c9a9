import { createRouter, createWebHistory, type RouteRecordRaw } from 'vue-router'
// The workbench is where the application opens: part of the first download rather than a
// second round trip after it.
import HomePage from './pages/HomePage.vue'
import { TAB_PATHS } from './tabs'

const routes: RouteRecordRaw[] = [
  { path: '/', name: 'home', component: HomePage, meta: { title: '工作台' } },
  { path: '/projects/:id(\\d+)', redirect: (to) => `/projects/${String(to.params.id)}/material` },
  {
    path: '/projects/:id(\\d+)/:tab(.*)',
    name: 'project',
    component: () => import('./pages/ProjectPage.vue'),
    props: (to) => ({ id: Number(to.params.id), tab: String(to.params.tab).split('/')[0] }),
  },
  // The tabs of the topic chosen last.
  ...TAB_PATHS.map((tab) => ({
    path: `/${tab}`,
    component: () => import('./pages/LastTopicPage.vue'),
    props: { tab },
  })),
  {
    path: '/batches/:id(\\d+)',
    component: () => import('./pages/BatchPage.vue'),
    props: (to) => ({ id: Number(to.params.id) }),
    meta: { title: '批量制作' },
  },
  { path: '/channels', component: () => import('./pages/ChannelsPage.vue'), meta: { title: '频道' } },
  { path: '/keys', redirect: '/config' },
  { path: '/changelog', redirect: '/whats-new' },
  { path: '/config', component: () => import('./pages/SettingsPage.vue'), meta: { title: '设置' } },
  {
    path: '/whats-new',
    component: () => import('./pages/WhatsNewPage.vue'),
    meta: { title: '更新说明' },
  },
  { path: '/:rest(.*)*', component: () => import('./pages/NotFoundPage.vue'), meta: { title: '页面不存在' } },
]

export const router = createRouter({ history: createWebHistory(), routes })

router.afterEach((to) => {
  const title = to.meta.title
  if (typeof title === 'string') document.title = `${title} · Tellvane Studio`
})
