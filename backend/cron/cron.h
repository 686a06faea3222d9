// The scheduler: the next run of each scheduled backup, one one-shot timer
// per backup, and the resumption of interrupted uploads at start-up.
#pragma once

#include <chrono>
#include <string>

#include "common/error.h"
#include "model/respaldo_programado.h"

namespace cron {

// An instant in whole seconds. Calendar fields are always read in the
// machine's local time zone.
using Instant = std::chrono::sys_seconds;

// ---- Next-run calculation (pure) ----

// The calendar date of lastBackupDate and the clock time of hour, both in
// the local zone, plus one period of frequency (1 day, 2 week, 3 month,
// 4 year) by calendar arithmetic on the wall clock: a day beyond the end of
// the target month spills into the next one (31 January plus one month is
// 3 March, or 2 March in a leap year). The clock time is kept across
// daylight-saving changes. A clock time that does not exist on the target
// day (skipped by a change) is moved forward by the length of the skip
// (02:30 becomes 03:30); one that occurs twice is taken at its first
// occurrence. Any other frequency: "frecuencia N invalida".
velk::Result<Instant> CalculateNextBackupDate(Instant lastBackupDate, Instant hour, int frequency);

// The next run of a record: the base is ultimo, or created when ultimo
// cannot be read; hora gives the clock time. Errors: "Failed to parse
// created date: ...", "Failed to parse backup hour: ...", "Failed to
// calculate next backup date: ...".
velk::Result<Instant> CalculateRespaldoProgramadoNextBackupDate(const model::RespaldoProgramado& respaldoProgramado);

// Local wall-clock text "YYYY-MM-DD HH:MM:SS" of t.
std::string FormatLocal(Instant t);
// "2020-03-31 23:00:00 -0600 CST": the instant with its offset and zone.
std::string FormatInstant(Instant t);
// A span as hours, minutes and seconds with a decimal fraction:
// "26h14m2.9951488s", "1m0s", "-5.5s", "350ms", "0s".
std::string FormatSpan(std::chrono::nanoseconds d);

// ---- Timers ----

// Arms (or re-arms) the backup's one-shot timer at its next run, after
// storing that instant in siguiente. A backup with more than 15 failed runs
// in a row is not armed and gets an empty siguiente. Serialised with every
// other arming and stop. Returns the calculation's or the store's error.
velk::Status StartRespaldoProgramadoTimer(model::RespaldoProgramado respaldoProgramado);

// Removes the backup's timer, if any. A run under way goes on.
void StopRespaldoProgramadoTimer(model::RespaldoProgramado respaldoProgramado);

// Runs the backup on the calling thread (unless a run of it is under way)
// and then arms it again from its stored record.
void ExecRespaldoProgramado(model::RespaldoProgramado respaldoProgramado);

// Start-up: arms every backup's timer, one after the other; failures are
// logged.
void StartAllRespaldosProgramadosTimers();

// Start-up: starts one thread per backup left uploading, without waiting.
void ResumeLoadingRespaldosProgramados();

}  // namespace cron
