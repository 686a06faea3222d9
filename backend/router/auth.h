// The gate of the private routes.
#pragma once

#include "router/context.h"

namespace router {

// Lets a request through only with a valid session token in "X-Token" and
// an administrator password stored. Its refusals stop the chain and answer
// a message envelope on their own (nothing recorded, nothing logged):
//   401 "No autorizado"                    missing, empty or invalid token
//   500 "Error al validar contraseña"      the password question failed
//   307 "Debe establecer la contraseña del administrador"
//                                          no password stored; the signing
//                                          key is drawn again first, so the
//                                          token just shown stops working
// The token is checked first, so a request without one always gets 401.
void Authentication(Context& c);

}  // namespace router
