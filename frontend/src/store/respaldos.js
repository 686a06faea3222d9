import { defineStore } from 'pinia'
import http, { errorMessage, hasAnswer } from '../utils/http'
import { hideAlert, newAlert, showAlert } from './alert'

export const REFRESH_MS = 1000

// Defaults of a new scheduled backup: daily at 02:00, 70 archives kept.
export function newRespaldoForm() {
  return { id: '', nombre: '', carpeta: '', idcta: '', frecuencia: 1, hora: '02:00:00', limitearchivos: 70 }
}

// A time input gives HH:MM; the agent stores HH:MM:SS.
export function withSeconds(hora) {
  return hora.length <= 5 ? hora + ':00' : hora
}

export const useRespaldosStore = defineStore('respaldos', {
  state: () => ({
    list: [],
    refresh: true,
    alert: newAlert(),
  }),
  actions: {
    // Loads the list with the given query; the answer replaces the list
    // only if accept() still agrees when it arrives. True when replaced; a
    // failure keeps the list shown.
    async load(query = {}, accept = () => true) {
      try {
        const { data } = await http.get('/respaldos-programados', { params: query })
        if (!accept()) return false
        this.list = Array.isArray(data) ? data : []
        return true
      } catch {
        return false
      }
    },
    // One record, or null when it cannot be read.
    async get(id) {
      try {
        const { data } = await http.get('/respaldos-programados/' + encodeURIComponent(id))
        return data && typeof data === 'object' ? data : null
      } catch {
        return null
      }
    },
    // Creates (no id) or changes a backup; true on success, else the
    // dialog's alert shows the agent's message.
    async save(form) {
      const body = { ...form, hora: withSeconds(form.hora) }
      try {
        if (form.id) {
          await http.put('/respaldos-programados/' + encodeURIComponent(form.id), body)
        } else {
          await http.post('/respaldos-programados', body)
        }
        hideAlert(this.alert)
        return true
      } catch (e) {
        if (hasAnswer(e)) showAlert(this.alert, errorMessage(e))
        return false
      }
    },
    async remove(id) {
      try {
        await http.delete('/respaldos-programados/' + encodeURIComponent(id))
      } catch {
        // nothing is shown
      }
    },
    async start(id) {
      try {
        await http.patch('/respaldos-programados/' + encodeURIComponent(id), {})
      } catch {
        // nothing is shown
      }
    },
  },
})
