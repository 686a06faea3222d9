// One backup run: packing the folder, announcing the archive to the vault,
// uploading it with retries, and keeping the backup's record, the logs and
// the vault informed of how it went.
#pragma once

#include <string>

#include "common/error.h"

namespace respaldos {

// Upload attempts in one run; the vault client waits its retry wait between
// two of them.
inline constexpr int kUploadAttempts = 15;

// Runs the scheduled backup idRespaldo to its end on the calling thread: a
// fresh run when its record holds no upload identifier, else the resumption
// of that upload. Returns true at once, doing nothing, when a run of the same
// backup is already under way in this process; false in every other case
// (completed, failed, or ended by an unexpected failure, which is logged with
// its stack trace). Outcomes go to the record and the logs.
bool CreateOrResumeRespaldoInformacion(const std::string& idRespaldo);

// Start-up: removes the archives that this agent's writer left in the
// temporary folder (a stop while packing) and that no backup in status 1
// still names. A file another process holds locked (an archive being written
// or uploaded by another agent) is left alone. Each removal is logged.
void CleanOrphanArchives();

}  // namespace respaldos
