import { reactive } from 'vue'

// One alert of a screen or dialog: shown or not, its text and its style.
// Messages of failed requests use the warning style.
export function newAlert() {
  return reactive({ show: false, msg: '', variant: 'warning' })
}

export function showAlert(alert, msg, variant = 'warning') {
  alert.msg = msg
  alert.variant = variant
  alert.show = true
}

export function hideAlert(alert) {
  alert.show = false
}
