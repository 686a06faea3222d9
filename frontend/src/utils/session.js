// The signed-in session, kept per tab in session storage under "Bkup" as
// {"token": "..."}. The console keeps no expiry of its own: a refused token
// comes back as a 401 answer.
export const SESSION_KEY = 'Bkup'

export function getSession() {
  const raw = window.sessionStorage.getItem(SESSION_KEY)
  if (raw === null) return null
  try {
    const session = JSON.parse(raw)
    return session !== null && typeof session === 'object' ? session : null
  } catch (e) {
    console.warn('Error al tratar de obtener  la session, ' + e)
    return null
  }
}

export function setSession(session) {
  try {
    window.sessionStorage.setItem(SESSION_KEY, JSON.stringify(session))
  } catch (e) {
    console.warn('Error al tratar de guardar  la session, ' + e)
  }
}

export function removeSession() {
  window.sessionStorage.removeItem(SESSION_KEY)
}

export function getToken() {
  const session = getSession()
  return session && typeof session.token === 'string' ? session.token : ''
}
