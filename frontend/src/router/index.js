import { createRouter, createWebHashHistory } from 'vue-router'
import SignIn from '../views/SignIn.vue'
import SetPassword from '../views/SetPassword.vue'
import MainFrame from '../views/MainFrame.vue'
import RespaldosTab from '../views/RespaldosTab.vue'
import CuentasTab from '../views/CuentasTab.vue'
import LogsTab from '../views/LogsTab.vue'

// No route is guarded here: a screen opened without a session gets a 401
// from its first request and so lands on the sign-in screen.
const routes = [
  { path: '/', name: 'signin', component: SignIn },
  { path: '/set', name: 'set', component: SetPassword },
  {
    path: '/main',
    component: MainFrame,
    children: [
      { path: '', redirect: '/main/respaldos' },
      { path: 'respaldos', name: 'respaldos', component: RespaldosTab },
      { path: 'cuentas', name: 'cuentas', component: CuentasTab },
    ],
  },
  {
    path: '/logs',
    component: MainFrame,
    children: [{ path: '', name: 'logs', component: LogsTab }],
  },
]

export default createRouter({
  history: createWebHashHistory(),
  routes,
  linkActiveClass: 'active',
})
