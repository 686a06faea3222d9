import { defineStore } from 'pinia'
import http, { errorMessage, hasAnswer } from '../utils/http'
import { removeSession, setSession } from '../utils/session'
import { hideAlert, newAlert, showAlert } from './alert'

// Signing in, the first password, the agent's version; the alert shared by
// the sign-in and password screens.
export const useSessionStore = defineStore('session', {
  state: () => ({
    alert: newAlert(),
    version: '',
  }),
  actions: {
    // False only when the agent says no password is set; a failure counts as set.
    async isPasswordSet() {
      try {
        const { data } = await http.get('/is-pswd-setted')
        return !(data && data.issetted === false)
      } catch {
        return true
      }
    },
    // True when signed in; on failure the alert shows the agent's message.
    async signIn(pswd) {
      try {
        const { data } = await http.post('/login', { pswd })
        setSession({ token: data.token })
        hideAlert(this.alert)
        return true
      } catch (e) {
        if (hasAnswer(e)) showAlert(this.alert, errorMessage(e))
        return false
      }
    },
    async setPassword(pswd) {
      try {
        await http.post('/reset-pswd', { pswd })
        hideAlert(this.alert)
        return true
      } catch (e) {
        if (hasAnswer(e)) showAlert(this.alert, errorMessage(e))
        return false
      }
    },
    async loadVersion() {
      try {
        const { data } = await http.get('/version')
        this.version = data && typeof data.version === 'string' ? data.version : ''
      } catch {
        // the top bar keeps what it showed
      }
    },
    signOut() {
      removeSession()
    },
  },
})
