// The one client of the agent's API. Every request carries the session
// token in X-Token; a 401 answer sends the console to the sign-in screen and
// a 307 (no administrator password yet) to the password screen, both after
// dropping the stored session. The failure still reaches the caller.
import axios from 'axios'
import router from '../router'
import { getToken, removeSession } from './session'

export const API_PREFIX = '/api/velk-bkup/v1'

const http = axios.create({
  baseURL: window.location.origin + API_PREFIX,
  headers: { 'Content-Type': 'application/json' },
})

http.interceptors.request.use((config) => {
  const token = getToken()
  if (token) config.headers['X-Token'] = token
  return config
})

http.interceptors.response.use(
  (response) => response,
  (error) => {
    const status = error.response ? error.response.status : 0
    if (status === 401) {
      removeSession()
      router.push('/')
    } else if (status === 307) {
      removeSession()
      router.push('/set')
    }
    return Promise.reject(error)
  },
)

// The text of the agent's answer to a failed request, as the screens show it:
// the envelope's msg, or the message of a vault answer the agent relayed.
export function errorMessage(error) {
  const data = error && error.response ? error.response.data : null
  if (data && typeof data === 'object') {
    if (typeof data.msg === 'string') return data.msg
    if (typeof data.message === 'string') return data.message
  }
  if (typeof data === 'string' && data !== '') return data
  return error && error.message ? String(error.message) : ''
}

// Whether the request got an HTTP answer at all.
export function hasAnswer(error) {
  return Boolean(error && error.response)
}

export default http
