// The administrator password and sign-in endpoints (public routes).
//
// Failures are recorded errors (Context::Error): LogErrors writes the error
// envelope and one error-log entry. No password or token ever goes into an
// error text.
#pragma once

#include <string>

#include "common/error.h"
#include "router/context.h"

namespace controllers {

// GET is-pswd-setted: 200 {"issetted": bool}.
// 500 "Error al validar contraseña" when the store cannot answer.
void IsPswdSetted(router::Context& c);

// POST reset-pswd {"pswd": "..."}: stores the first administrator password.
// 400 "Estructura JSON incorrecta" / "Campo pswd requerido" /
// "La contraseña ya esta establecida"; 500 "Error al validar contraseña" /
// "Error al establecer contraseña". 200 {"msg":"OK"}.
void ResetPswd(router::Context& c);

// POST login {"pswd": "..."}: 200 {"msg":"OK","token":...}. 307 (message
// envelope, not logged) while no password is stored; 400 "Contraseña de
// administrador no coindice" for a wrong password; 500 "Error al crear
// sesion" when no token can be issued; the body errors as ResetPswd.
void Login(router::Context& c);

// The "pswd" member of a request body. The body must be a JSON object;
// other members are ignored; a missing or null "pswd" reads as "". The
// error never quotes the body.
velk::Result<std::string> DecodePswdRequest(const std::string& body, const char* type_name);

}  // namespace controllers
