/*
 * Handles the scheduled backup endpoints. Each handler loads or reads the backup and checks the
 * account, the name and the folder. It then asks the vault before touching the store, so a vault
 * refusal is relayed and leaves nothing stored. After a store write the row is read back and its
 * timer is started. Deletion runs the other way: timer, then store, then vault. The helpers record
 * their own failure on c and return an empty optional or false, so each handler only has to
 * return.
 */
#include "controllers/respaldos_programados.h"

#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <thread>

#include "api/api.h"
#include "app/logger.h"
#include "common/u8path.h"
#include "cron/cron.h"
#include "model/cuenta.h"
#include "model/respaldo_programado.h"

namespace controllers {
namespace {

// The vault's answer passed on as it is: its status and body, no envelope,
// no log entry.
void relay(router::Context& c, long status, const std::string& body) { c.Data(static_cast<int>(status), "", body); }

// The backup named by the :id segment; records the failure on c otherwise.
std::optional<model::RespaldoProgramado> loadById(router::Context& c) {
  // The store separates a missing row (NoRows, answered 404) from a failing query (answered 500).
  auto rp = model::GetRespaldoProgramado(c.Param("id"));
  if (!rp) {
    if (rp.error().IsNoRows()) {
      c.Error(404, "Respaldo no encontrado", rp.error());
    } else {
      c.Error(500, "Error al obtener respaldo programado", rp.error());
    }
    return std::nullopt;
  }
  return std::move(rp.value());
}

std::optional<model::RespaldoProgramado> readBody(router::Context& c) {
  auto rp = model::RespaldoProgramadoFromJSON(c.Request().body);
  if (!rp) {
    c.Error(400, "Estructura JSON incorrecta", rp.error());
    return std::nullopt;
  }
  // The failed rule's own text becomes the client message of the 400.
  if (auto st = rp->ValidateRequiredFields(); !st) {
    c.Error(400, st.error().Text(), st.error());
    return std::nullopt;
  }
  return std::move(rp.value());
}

std::optional<model::Cuenta> loadCuenta(router::Context& c, const std::string& idcta) {
  auto cuenta = model::GetCuenta(idcta);
  if (!cuenta) {
    // An unknown idcuenta is answered 400 with the id in the message, unlike a store failure,
    // which is answered 500.
    if (cuenta.error().IsNoRows()) {
      std::string msg = fmt::format("idcuenta {} no existe en la base de datos", idcta);
      c.Error(400, msg, velk::Error(msg));
    } else {
      c.Error(500, "Error al buscar la cuenta en la base de datos", cuenta.error());
    }
    return std::nullopt;
  }
  return std::move(cuenta.value());
}

// Refuses a name that another backup of the same account already has.
// selfId: the backup being changed, which may keep its own name.
bool checkNombre(router::Context& c, const model::RespaldoProgramado& rp, const std::string& selfId) {
  // Names are unique per account, because the lookup uses both Nombre and IDCuenta.
  auto other = model::GetRespaldoProgramadoByNombre(rp.Nombre, rp.IDCuenta);
  if (!other) {
    if (other.error().IsNoRows()) return true;
    c.Error(500, "Error al buscar respaldo programado por nombre", other.error());
    return false;
  }
  // On update the match may be the backup being changed. For example, saving backup 7 under its
  // current name finds ID 7 and passes. When adding, selfId is empty, so any match is refused.
  if (!selfId.empty() && other->ID == selfId) return true;
  std::string msg = fmt::format("Ya existe un respaldo programado con el nombre {} en la cuenta", rp.Nombre);
  c.Error(400, msg, velk::Error(msg));
  return false;
}

// The folder is only examined here, never opened.
bool checkCarpeta(router::Context& c, const std::string& carpeta) {
  std::error_code ec;
  // The error_code overload does not throw. A missing path may come back either as a
  // no_such_file_or_directory code or as a status that does not exist; both are answered 400,
  // while any other error is answered 500.
  std::filesystem::file_status st = std::filesystem::status(velk::U8Path(carpeta), ec);
  if (ec || !std::filesystem::exists(st)) {
    // Without an ec, the text is built from errc::no_such_file_or_directory, so both kinds of
    // missing path read the same.
    velk::Error err(
        fmt::format("stat {}: {}", carpeta,
                    ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message()));
    if (!ec || ec == std::errc::no_such_file_or_directory) {
      c.Error(400, "La carpeta no existe", err);
    } else {
      c.Error(500, "No se pudo encontrar carpeta", err);
    }
    return false;
  }
  if (!std::filesystem::is_directory(st)) {
    c.Error(400, "La ruta enviada no es un directorio", velk::Error("La ruta enviada no es un directorio"));
    return false;
  }
  return true;
}

// Only Nombre, Frecuencia and LimiteArchivos go to the vault; Carpeta and IDCuenta stay local.
api::RespaldoRequest vaultRequest(const model::RespaldoProgramado& rp) {
  return api::RespaldoRequest{rp.Nombre, rp.Frecuencia, rp.LimiteArchivos};
}

}  // namespace

void AddRespaldoProgamado(router::Context& c) {
  auto rp = readBody(c);
  if (!rp) return;
  auto cuenta = loadCuenta(c, rp->IDCuenta);
  if (!cuenta) return;
  if (!checkNombre(c, *rp, "")) return;
  if (!checkCarpeta(c, rp->Carpeta)) return;

  api::AddRespaldoResult vault = api::AddRespaldo(cuenta->APIKey, vaultRequest(*rp));
  // Any vault answer other than 201 is relayed with its body, with no envelope and no log entry.
  if (!vault.err) {
    c.Error(500, "Error al crear respaldo en Trevla", vault.err.error());
    return;
  }
  if (vault.statusCode != 201) {
    relay(c, vault.statusCode, vault.body);
    return;
  }
  // The row is written only after the vault has created its copy, and it carries the vault's id in
  // IDTrevla.
  rp->IDTrevla = vault.id;
  auto id = model::AddRespaldoProgramado(*rp);
  if (!id) {
    c.Error(500, "Error al agregar nuevo respaldo", id.error());
    return;
  }
  // The row is read back by its new id, so the timer starts from the stored form rather than from
  // the request.
  auto stored = model::GetRespaldoProgramado(*id);
  if (!stored) {
    c.Error(500, "Error al obtener nuevo respaldo programado " + *id, stored.error());
    return;
  }
  // When the timer cannot start, the stored row and the vault's backup stay in place and the
  // answer is 500.
  if (auto st = cron::StartRespaldoProgramadoTimer(*stored); !st) {
    c.Error(500, "Error al iniciar timer de respaldo programado " + *id, st.error());
    return;
  }
  app::LoggerInfo().Printf("Se ha agregado el respaldo programado {} a la cuenta {}\n", rp->Nombre, cuenta->RFC);
  c.JSON(201, nlohmann::json{{"id", *id}, {"msg", "Respaldo agregado"}});
}

void ListRespaldosProgramados(router::Context& c) {
  auto list = model::ListRespaldosProgramados();
  if (!list) {
    c.Error(500, "Error al listar los respaldos programados", list.error());
    return;
  }
  nlohmann::ordered_json out;  // null when there is no backup
  for (const auto& rp : *list) out.push_back(rp);
  c.JSON(200, out);
}

void GetRespaldoProgramado(router::Context& c) {
  auto rp = loadById(c);
  if (!rp) return;
  // ordered_json keeps the member order in which the backup's conversion writes its fields.
  c.JSON(200, nlohmann::ordered_json(*rp));
}

void UpdateRespaldoProgramado(router::Context& c) {
  // The current row supplies ID and IDTrevla, and the body supplies every new value, including
  // IDCuenta. The vault is therefore called with the key of the account named in the body.
  auto current = loadById(c);
  if (!current) return;
  auto rp = readBody(c);
  if (!rp) return;
  auto cuenta = loadCuenta(c, rp->IDCuenta);
  if (!cuenta) return;
  if (!checkNombre(c, *rp, current->ID)) return;
  if (!checkCarpeta(c, rp->Carpeta)) return;

  api::RestResult vault = api::UpdateRespaldo(cuenta->APIKey, current->IDTrevla, vaultRequest(*rp));
  if (!vault.err) {
    c.Error(500, "Error al actualizar respaldo en Trevla", vault.err.error());
    return;
  }
  // Unlike adding, an update must get 200 from the vault; any other status is relayed.
  if (vault.statusCode != 200) {
    relay(c, vault.statusCode, vault.body);
    return;
  }
  // The store is changed only after the vault has accepted the change.
  if (auto st = model::UpdateRespaldoProgramado(current->ID, *rp); !st) {
    c.Error(500, "Error al actualizar respaldo programado", st.error());
    return;
  }
  auto stored = model::GetRespaldoProgramado(current->ID);
  if (!stored) {
    c.Error(500, "Error al obtener nuevo respaldo programado", stored.error());
    return;
  }
  // The timer is started from the row as it was read back after the update.
  if (auto st = cron::StartRespaldoProgramadoTimer(*stored); !st) {
    c.Error(500, "Error al iniciar timer de respaldo programado", st.error());
    return;
  }
  app::LoggerInfo().Printf("Se ha actualizado el respaldo programado {} de la cuenta {}\n", rp->Nombre, cuenta->RFC);
  c.JSON(200, router::Msg("Respaldo programado actualizado"));
}

void DeleteRespaldoProgramado(router::Context& c) {
  auto rp = loadById(c);
  if (!rp) return;
  // The account is needed for its APIKey; an unknown account stops the deletion before the timer
  // is touched.
  auto cuenta = loadCuenta(c, rp->IDCuenta);
  if (!cuenta) return;
  // The timer is stopped first, then the row is deleted, and only then is the vault asked. A vault
  // failure after this point answers 500 or relays the vault's status, with the local row already
  // gone.
  cron::StopRespaldoProgramadoTimer(*rp);
  if (auto st = model::DeleteRespaldoProgramado(rp->ID); !st) {
    c.Error(500, "Error al eliminar respaldo programado", st.error());
    return;
  }
  api::RestResult vault = api::DeleteRespaldo(cuenta->APIKey, rp->IDTrevla);
  if (!vault.err) {
    c.Error(500, "Se ha eliminado el respaldo local pero ha ocurrido una falla al eliminar en trevla",
            vault.err.error());
    return;
  }
  if (vault.statusCode != 200) {
    relay(c, vault.statusCode, vault.body);
    return;
  }
  app::LoggerInfo().Printf("Se ha eliminado el respaldo programado {} de la cuenta {}\n", rp->Nombre, cuenta->RFC);
  c.JSON(200, router::Msg("OK"));
}

void StartRespaldoProgramado(router::Context& c) {
  auto rp = loadById(c);
  if (!rp) return;
  try {
    // The thread gets its own copy of the backup, because rp ends with this request. detach lets
    // the run outlive the request, so 202 is sent without waiting for it.
    std::thread([r = *rp] { cron::ExecRespaldoProgramado(r); }).detach();
  } catch (const std::system_error& e) {
    c.Error(500, "No se pudo iniciar el respaldo", velk::Error(std::string("Failed to start thread: ") + e.what()));
    return;
  }
  c.JSON(202, router::Msg("Creando y subiendo respaldo"));
}

}  // namespace controllers
