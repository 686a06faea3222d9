import { defineStore } from 'pinia'
import http, { errorMessage, hasAnswer } from '../utils/http'
import { hideAlert, newAlert, showAlert } from './alert'

export const useCuentasStore = defineStore('cuentas', {
  state: () => ({
    list: [],
    loaded: false,
    alert: newAlert(),
  }),
  actions: {
    // Loads the accounts; a failure keeps the list shown.
    async load(query = {}) {
      try {
        const { data } = await http.get('/cuentas', { params: query })
        this.list = Array.isArray(data) ? data : []
        this.loaded = true
        return true
      } catch {
        return false
      }
    },
    // Registers an account by its API key; true on success, else the
    // dialog's alert shows the agent's message.
    async add(apikey) {
      try {
        await http.post('/cuentas', { apikey })
        hideAlert(this.alert)
        return true
      } catch (e) {
        if (hasAnswer(e)) showAlert(this.alert, errorMessage(e))
        return false
      }
    },
  },
})
