#include "router/auth.h"

#include "jwt/jwt.h"
#include "model/cuenta.h"

namespace router {

void Authentication(Context& c) {
  // An absent header reads as "", which ValidateSession refuses.
  std::string token = c.Request().get_header_value("X-Token");
  if (!jwt::ValidateSession(token).ok()) {
    c.AbortWithJSON(401, Msg("No autorizado"));
    return;
  }
  auto setted = model::IsPswdSetted();
  if (!setted.ok()) {
    c.AbortWithJSON(500, Msg("Error al validar contraseña"));
    return;
  }
  if (!*setted) {
    // The password was removed (resetpswd) while this token lived: no token
    // issued so far may open anything until a new password is set.
    jwt::SetRandomKey();
    c.AbortWithJSON(307, Msg("Debe establecer la contraseña del administrador"));
    return;
  }
}

}  // namespace router
