import { defineStore } from 'pinia'
import http from '../utils/http'

export const LOG_INFO = 1
export const LOG_ERROR = 2

const PATHS = { [LOG_INFO]: '/logs/info', [LOG_ERROR]: '/logs/error' }

export const useLogsStore = defineStore('logs', {
  state: () => ({
    info: '',
    error: '',
    choice: LOG_INFO,
  }),
  getters: {
    shown: (state) => (state.choice === LOG_ERROR ? state.error : state.info),
  },
  actions: {
    // Reads one log as text (never parsed); a failure keeps what was shown.
    async load(kind) {
      try {
        const { data } = await http.get(PATHS[kind], { responseType: 'text', transformResponse: [(d) => d] })
        const text = typeof data === 'string' ? data : ''
        if (kind === LOG_ERROR) this.error = text
        else this.info = text
      } catch {
        // nothing is shown
      }
    },
    async clear(kind) {
      try {
        await http.delete(PATHS[kind])
      } catch {
        // nothing is shown
      }
      await this.load(kind)
    },
  },
})
