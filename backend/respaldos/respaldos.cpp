#include "respaldos/respaldos.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "api/upload.h"
#include "app/logger.h"
#include "common/describe.h"
#include "common/u8path.h"
#include "model/cuenta.h"
#include "model/respaldo_programado.h"
#include "platform/platform.h"
#include "zip/zip.h"

namespace respaldos {
namespace {

// The ids of the backups whose run is under way in this process.
class muxRespaldo {
 public:
  // Tests for the id and adds it in one step: true when it was free and is
  // now taken.
  bool tryUse(const std::string& id) {
    std::lock_guard<std::mutex> l(mux);
    return mapRespaldos.emplace(id, true).second;
  }
  void release(const std::string& id) {
    std::lock_guard<std::mutex> l(mux);
    mapRespaldos.erase(id);
  }

 private:
  std::mutex mux;
  std::map<std::string, bool> mapRespaldos;  // guarded by mux
};

muxRespaldo& muxCreateOrResumeRespaldoInformacion() {
  static muxRespaldo m;
  return m;
}

// Removes the id from the in-use set on every way out of a run.
class InUseMark {
 public:
  explicit InUseMark(std::string id) : id_(std::move(id)) {}
  ~InUseMark() { muxCreateOrResumeRespaldoInformacion().release(id_); }
  InUseMark(const InUseMark&) = delete;
  InUseMark& operator=(const InUseMark&) = delete;

 private:
  std::string id_;
};

// What one run works on: its copy of the record, the account, and the
// archive it made or resumes.
struct Run {
  model::RespaldoProgramado rp;
  model::Cuenta cuenta;
  std::shared_ptr<platform::FileLock> archiveLock;
};

void setError(const model::Cuenta& cuenta, const model::RespaldoProgramado& rp, const std::string& errorMsg) {
  auto& lerr = app::LoggerError();
  // The three steps are attempted whatever the earlier ones gave; a store
  // transaction that cannot begin still reaches the vault.
  std::exception_ptr crash;
  try {
    if (auto st = model::SetErrorRespaldoProgramado(rp.ID, errorMsg); !st) {
      lerr.Printf("Falla al establecer error localmente en el respaldo programado {}: {}\n", rp.Nombre, st.error());
    }
  } catch (...) {
    crash = std::current_exception();
  }
  try {
    if (auto st = model::SetIntentosRespaldoProgramado(rp.ID, rp.Intentos + 1); !st) {
      lerr.Printf("Falla al establecer el numero de intentos fallidos en el respaldo programado {}: {}\n", rp.Nombre,
                  st.error());
    }
  } catch (...) {
    if (!crash) crash = std::current_exception();
  }
  api::RestResult r = api::SetErrorRespaldoInformacion(cuenta.APIKey, rp.IDTrevla, rp.UUID, errorMsg);
  if (!r.err) {
    lerr.Printf("Falla al establecer error el respaldo programado {} en trevla: {}\n", rp.Nombre, r.err.error());
  } else if (r.statusCode != 200) {
    lerr.Printf("Falla al establecer error el respaldo programado {} en trevla: {} {}\n", rp.Nombre, r.statusCode,
                r.body);
  }
  if (crash) std::rethrow_exception(crash);
}

void deleteArchive(Run& run) {
  app::LoggerInfo().Printf("Eliminando zip local del respaldo {}\n", run.rp.Nombre);
  // On some systems a locked file cannot be removed: let go of it first.
  run.archiveLock.reset();
  std::error_code ec;
  if (!std::filesystem::remove(velk::U8Path(run.rp.Archivo), ec) && !ec) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  if (ec) {
    app::LoggerError().Printf("Falla al eliminar el archivo zip temporal del respaldo {}: remove {}: {}\n",
                              run.rp.Nombre, run.rp.Archivo, ec.message());
  }
}

// Writes the percentages of the reports taken from the queue until it is
// closed. After an unexpected failure it writes nothing more but still
// drains the queue, so the upload never waits on it.
void progressUpdater(const std::string& idRespaldo, const std::string& nombre, api::ProgressQueue& queue) {
  bool broken = false;
  while (auto p = queue.Take()) {
    if (broken) continue;
    try {
      std::int64_t porcentajeCompletado = p->Progress();
      if (porcentajeCompletado >= 100) continue;  // only the completion writes 100
      if (auto st = model::SetPorcentajeCompletadoRespaldoProgramado(idRespaldo, porcentajeCompletado); !st) {
        app::LoggerError().Printf("Falla al establecer porcentaje completado en respaldo programado {}: {}\n", nombre,
                                  st.error());
      }
    } catch (...) {
      broken = true;
      app::LoggerError().Printf("Ha ocurrido un panic al actualizar el porcentaje completado: {}\n{}\n",
                                velk::DescribeException(std::current_exception()), platform::StackTrace());
    }
  }
}

// Steps 13 to 16 of a run: upload with the progress updater beside it, then
// the final record write.
void upload(Run& run) {
  const std::string& nombre = run.rp.Nombre;
  api::ProgressQueue queue(1);
  std::thread updater;
  try {
    updater = std::thread(progressUpdater, run.rp.ID, nombre, std::ref(queue));
  } catch (const std::system_error&) {
    // No thread to take the reports: the upload must not wait on the queue.
    queue.Close();
    throw;
  }
  velk::Status st;
  try {
    st = api::UploadRespaldoInformacion(run.cuenta.APIKey, nombre, run.rp.IDTrevla, velk::U8Path(run.rp.Archivo),
                                        kUploadAttempts, queue);
  } catch (...) {
    queue.Close();
    updater.join();
    throw;
  }
  // Every percentage write happens before the final write of the record.
  queue.Close();
  updater.join();

  if (!st) {
    app::LoggerError().Printf("Falla al subir respaldo programado {}: {}\n", nombre, st.error());
    setError(run.cuenta, run.rp, st.error().Text());
    deleteArchive(run);
    return;
  }
  if (auto s = model::SetIntentosRespaldoProgramado(run.rp.ID, 0); !s) {
    app::LoggerError().Printf("Falla al establecer el numero de intentos fallidos en el respaldo programado {}: {}\n",
                              nombre, s.error());
  }
  app::LoggerInfo().Printf("Se ha terminado de subir el respaldo {}\n", nombre);
  if (auto s = model::SetCompletadoRespaldoProgramado(run.rp.ID); !s) {
    app::LoggerError().Printf("Falla al establecer completado el respaldo programado {}: {}\n", nombre, s.error());
  }
  deleteArchive(run);
}

void runRespaldo(const std::string& idRespaldo) {
  auto rp = model::GetRespaldoProgramado(idRespaldo);
  if (!rp) {
    app::LoggerError().Printf("Falla al obtener el respaldo programado {} mientras se comenzaba a subir: {}\n",
                              idRespaldo, rp.error());
    return;
  }
  auto cuenta = model::GetCuenta(rp->IDCuenta);
  if (!cuenta) {
    app::LoggerError().Printf("Falla al obtener la cuenta {} mientras se comenzaba a subir: {}\n", rp->IDCuenta,
                              cuenta.error());
    return;
  }
  Run run{std::move(rp.value()), std::move(cuenta.value()), nullptr};
  const std::string nombre = run.rp.Nombre;
  app::LoggerInfo().Printf("Respaldo {} ejecutandose ya!\n", nombre);

  if (!run.rp.UUID.empty()) {
    // Resumed upload: the archive was made and announced by an earlier run.
    // Keep it locked while it is in use, when it can be.
    if (auto l = platform::TryLockFile(velk::U8Path(run.rp.Archivo))) run.archiveLock = std::move(l.value());
    upload(run);
    return;
  }

  app::LoggerInfo().Printf("Comprimiendo carpeta del respaldo {}\n", nombre);
  if (auto st = model::SetComprimiendoRespaldoProgramado(run.rp.ID); !st) {
    app::LoggerError().Printf("Falla al establecer comprimiendo en respaldo {}: {}\n", nombre, st.error());
  }
  zip::PackResult packed = zip::FolderWithRandomPassword(run.rp.Carpeta);
  // What packing freed is not needed for the upload.
  platform::ReleaseFreeMemory();
  if (!packed.err) {
    app::LoggerError().Printf("Falla al comprimir carpeta en respaldo {}: {}\n", nombre, packed.err.error());
    setError(run.cuenta, run.rp, packed.err.error().Text());
    return;
  }
  run.rp.Archivo = packed.tempFile;
  run.archiveLock = std::move(packed.lock);
  app::LoggerInfo().Printf("Creando respaldo informacion en trevla del respaldo {}\n", nombre);
  // The writer hashed the archive as it wrote it: no second read of the file.
  std::optional<std::string> sha256;
  if (!packed.sha256.empty()) sha256 = packed.sha256;
  auto uuid = api::CreateRespaldoInformacion(run.cuenta.APIKey, run.rp.IDTrevla, velk::U8Path(run.rp.Archivo),
                                             packed.pass, sha256);
  if (!uuid) {
    app::LoggerError().Printf("Falla al crear respaldo informacion en trevla del respaldo {}: {}\n", nombre,
                              uuid.error());
    setError(run.cuenta, run.rp, uuid.error().Text());
    deleteArchive(run);
    return;
  }
  run.rp.UUID = *uuid;
  if (auto st = model::SetCargandoRespaldoProgramado(run.rp.ID, run.rp.Archivo, run.rp.UUID); !st) {
    app::LoggerError().Printf("Falla al establecer cargando el respaldo programado {}: {}\n", nombre, st.error());
  }
  upload(run);
}

}  // namespace

bool CreateOrResumeRespaldoInformacion(const std::string& idRespaldo) {
  try {
    if (!muxCreateOrResumeRespaldoInformacion().tryUse(idRespaldo)) return true;
    InUseMark mark(idRespaldo);
    runRespaldo(idRespaldo);
    platform::ReleaseFreeMemory();
  } catch (...) {
    app::LoggerError().Printf("Ha ocurrido un panic en la funcion CreateOrResumeRespaldoInformacion: {}\n{}\n",
                              velk::DescribeException(std::current_exception()), platform::StackTrace());
  }
  return false;
}

void CleanOrphanArchives() {
  try {
    auto loading = model::ListLoadingRespaldosProgramados();
    if (!loading) {
      app::LoggerError().Println("Falla al buscar archivos temporales abandonados:", loading.error());
      return;
    }
    // The list query does not read archivo: read each uploading record whole.
    std::set<std::filesystem::path> inUse;
    for (const auto& r : *loading) {
      auto full = model::GetRespaldoProgramado(r.ID);
      if (!full) {
        // Without knowing its archive, removing anything could lose an upload.
        app::LoggerError().Println("Falla al buscar archivos temporales abandonados:", full.error());
        return;
      }
      if (!full->Archivo.empty()) inUse.insert(velk::U8Path(full->Archivo).lexically_normal());
    }
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::absolute(platform::TempDir(), ec);
    if (ec) dir = platform::TempDir();
    const std::string prefix = zip::kTempPrefix, suffix = zip::kTempSuffix;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = velk::U8String(it->path().filename());
      if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        continue;
      }
      std::error_code fe;
      if (!it->is_regular_file(fe) || it->is_symlink(fe)) continue;
      if (inUse.count(it->path().lexically_normal()) > 0) continue;
      // Another agent writing or uploading this archive holds its lock.
      auto lock = platform::TryLockFile(it->path());
      if (!lock) continue;
      std::error_code re;
      if (std::filesystem::remove(it->path(), re)) {
        app::LoggerInfo().Printf("Eliminado archivo temporal abandonado {}\n", velk::U8String(it->path()));
      } else if (re) {
        app::LoggerError().Printf("Falla al eliminar archivo temporal abandonado {}: {}\n", velk::U8String(it->path()),
                                  re.message());
      }
    }
  } catch (...) {
    app::LoggerError().Printf("Ha ocurrido un panic al eliminar archivos temporales: {}\n{}\n",
                              velk::DescribeException(std::current_exception()), platform::StackTrace());
  }
}

}  // namespace respaldos
