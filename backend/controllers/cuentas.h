// Account endpoints (private routes): registration by API key, validated by
// the vault, and the list of accounts. No answer ever carries an API key.
#pragma once

#include <string>

#include "common/error.h"
#include "router/context.h"

namespace controllers {

// POST cuentas {"apikey": "..."}: asks the vault whose key it is, then
// stores the account (201 {"id","msg":"Cuenta creada"}) or brings the known
// one of that RFC up to date (200 {"id","msg":"Cuenta actualizada"}). A
// refusal of the vault whose body is a JSON object is passed on with its
// body: 401 as 400, other statuses as they are. Nothing is stored on any
// failure.
void AddCuenta(router::Context& c);

// GET cuentas: 200 with the accounts as a JSON array, or null when there is
// none.
void ListCuentas(router::Context& c);

// The "apikey" member of a registration body: a JSON object whose member
// names match without regard to case (a later member wins); other members
// are ignored; a missing or null member reads as "".
velk::Result<std::string> DecodeAPIKeyRequest(const std::string& body);

}  // namespace controllers
