// Scheduled backup endpoints (private routes): create, list, read, change,
// delete and start now. Create, change and delete ask the vault: create and
// change touch the store only after its success; delete removes the local
// backup first. A refusal of the vault is relayed with its status and body
// byte for byte.
#pragma once

#include "router/context.h"

namespace controllers {

// POST respaldos-programados: 201 {"id","msg":"Respaldo agregado"}.
void AddRespaldoProgamado(router::Context& c);
// GET respaldos-programados: 200 with the list, or null when empty.
void ListRespaldosProgramados(router::Context& c);
// GET respaldos-programados/:id: 200 with the whole record.
void GetRespaldoProgramado(router::Context& c);
// PUT respaldos-programados/:id: 200 {"msg":"Respaldo programado actualizado"}.
void UpdateRespaldoProgramado(router::Context& c);
// DELETE respaldos-programados/:id: 200 {"msg":"OK"}.
void DeleteRespaldoProgramado(router::Context& c);
// PATCH respaldos-programados/:id: 202 {"msg":"Creando y subiendo respaldo"};
// the run goes on on a thread of its own.
void StartRespaldoProgramado(router::Context& c);

}  // namespace controllers
