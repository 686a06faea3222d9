// One one-shot timer per scheduled backup, and start-up recovery.
//
// Timers wait on the wall clock: one scheduler thread keeps the pending
// timers ordered by instant and never sleeps more than a second at a time,
// so a machine that slept or a clock set forward or back is noticed within
// a second, and a timer whose instant has passed fires once. Each firing
// runs its backup on a thread of its own; armings make no thread.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "app/logger.h"
#include "common/describe.h"
#include "cron/cron.h"
#include "platform/platform.h"
#include "respaldos/respaldos.h"

namespace cron {
namespace {

using Clock = std::chrono::system_clock;

// Failed runs in a row beyond which a backup is no longer armed.
constexpr int kMaxIntentos = 15;
// Longest single wait of the scheduler, and the delay before a firing whose
// thread could not start is tried again.
constexpr auto kMaxWait = std::chrono::seconds(1);
constexpr auto kRetryFire = std::chrono::seconds(5);

struct Timer {
  model::RespaldoProgramado respaldoProgramado;  // the record as armed
  Clock::time_point due;
  bool stopped = false;  // guarded by Scheduler::mu_
};

// Starts fn on a detached thread of its own; false when no thread could be
// started.
template <class F>
bool Spawn(F&& fn) {
  try {
    std::thread(std::forward<F>(fn)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

class Scheduler {
 public:
  // Adds a pending timer; starts the scheduler thread on first use.
  velk::Status Add(const std::shared_ptr<Timer>& t) {
    std::lock_guard<std::mutex> l(mu_);
    if (!running_) {
      try {
        std::thread([this] { Loop(); }).detach();
      } catch (const std::system_error& e) {
        return velk::Error(std::string("Failed to start timer: ") + e.what());
      }
      running_ = true;
    }
    queue_.emplace(t->due, t);
    cv_.notify_one();
    return {};
  }

  // The timer will not fire (a firing already handed to its thread goes on).
  void Stop(const std::shared_ptr<Timer>& t) {
    std::lock_guard<std::mutex> l(mu_);
    t->stopped = true;
    auto [b, e] = queue_.equal_range(t->due);
    for (auto it = b; it != e; ++it) {
      if (it->second == t) {
        queue_.erase(it);
        break;
      }
    }
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto now = Clock::now();
      auto it = queue_.begin();
      if (it->first > now) {
        // Waits run on the steady clock: re-read the wall clock often.
        cv_.wait_for(l, std::min<Clock::duration>(it->first - now, kMaxWait));
        continue;
      }
      std::shared_ptr<Timer> t = it->second;
      queue_.erase(it);
      if (t->stopped) continue;
      model::RespaldoProgramado rp = t->respaldoProgramado;
      if (!Spawn([rp] { ExecRespaldoProgramado(rp); })) {
        // Fail this firing only: try again a little later.
        app::LoggerError().Printf("Falla al iniciar la ejecucion del respaldo {}: no se pudo crear un hilo\n",
                                  rp.Nombre);
        t->due = now + kRetryFire;
        queue_.emplace(t->due, t);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::shared_ptr<Timer>> queue_;  // guarded by mu_
  bool running_ = false;                                            // guarded by mu_
};

Scheduler& scheduler() {
  static auto* s = new Scheduler();  // its thread outlives static destruction
  return *s;
}

// The timer of each backup by id, and the lock held for a whole arming.
std::mutex mux;
std::map<std::string, std::shared_ptr<Timer>> timers;  // guarded by mux

// Removes the backup's timer; mux must be held.
void stopLocked(const std::string& id) {
  if (auto it = timers.find(id); it != timers.end()) {
    scheduler().Stop(it->second);
    timers.erase(it);
  }
}

}  // namespace

velk::Status StartRespaldoProgramadoTimer(model::RespaldoProgramado respaldoProgramado) {
  std::lock_guard<std::mutex> l(mux);
  try {
    const auto& rp = respaldoProgramado;
    stopLocked(rp.ID);
    if (rp.Intentos > kMaxIntentos) {
      app::LoggerInfo().Printf(
          "El respaldo {} no se va a ejecutar automaticamente porque ha excedido el numero de intentos fallidos\n",
          rp.Nombre);
      if (auto st = model::SetNextTimeRespaldoProgramado(rp.ID, ""); !st) {
        app::LoggerError().Printf(
            "Ha ocurrido un error al establecer la fecha vacia del siguiente respaldo programado {}: {}\n", rp.Nombre,
            st.error());
        return st;
      }
      return {};
    }
    auto next = CalculateRespaldoProgramadoNextBackupDate(rp);
    if (!next) return next.error();
    if (auto st = model::SetNextTimeRespaldoProgramado(rp.ID, FormatLocal(*next)); !st) {
      return velk::Error::Wrap("Failed to set next time respaldo programado", st.error());
    }
    const auto now = Clock::now();
    const auto until = std::chrono::duration_cast<std::chrono::nanoseconds>(*next - now);
    app::LoggerInfo().Printf("Respaldo {} se va a ejecutar a las {} en {}\n", rp.Nombre, FormatInstant(*next),
                             FormatSpan(until));
    auto t = std::make_shared<Timer>();
    t->respaldoProgramado = rp;
    t->due = *next;
    if (auto st = scheduler().Add(t); !st) return st;
    timers[rp.ID] = t;
    return {};
  } catch (...) {
    std::string what = velk::DescribeException(std::current_exception());
    app::LoggerError().Printf("Ha ocurrido un panic en la funcion StartRespaldoProgramadoTimer: {}\n{}\n", what,
                              platform::StackTrace());
    return velk::Error(what);
  }
}

void StopRespaldoProgramadoTimer(model::RespaldoProgramado respaldoProgramado) {
  std::lock_guard<std::mutex> l(mux);
  stopLocked(respaldoProgramado.ID);
}

void ExecRespaldoProgramado(model::RespaldoProgramado respaldoProgramado) {
  try {
    if (respaldos::CreateOrResumeRespaldoInformacion(respaldoProgramado.ID)) return;
    auto fresh = model::GetRespaldoProgramado(respaldoProgramado.ID);
    if (!fresh) {
      app::LoggerError().Printf("No se pudo obtener respaldo para inicar el timer {}: {}\n", respaldoProgramado.Nombre,
                                fresh.error());
      return;
    }
    // Re-armed on a thread of its own, so that it never runs inside a
    // timer's firing; without a thread, here.
    model::RespaldoProgramado rp = std::move(fresh.value());
    if (!Spawn([rp] { (void)StartRespaldoProgramadoTimer(rp); })) (void)StartRespaldoProgramadoTimer(rp);
  } catch (...) {
    app::LoggerError().Printf("Ha ocurrido un panic en la funcion ExecRespaldoProgramado: {}\n{}\n",
                              velk::DescribeException(std::current_exception()), platform::StackTrace());
  }
}

void StartAllRespaldosProgramadosTimers() {
  auto list = model::ListRespaldosProgramados();
  if (!list) {
    app::LoggerError().Println("Falla al listar los Respaldos Programados que estan cargando:", list.error());
    return;
  }
  for (const auto& rp : *list) {
    if (auto st = StartRespaldoProgramadoTimer(rp); !st) {
      app::LoggerError().Printf("Falla al iniciar timer de respaldo programado {}: {}\n", rp.Nombre, st.error());
    }
  }
}

void ResumeLoadingRespaldosProgramados() {
  auto list = model::ListLoadingRespaldosProgramados();
  if (!list) {
    app::LoggerError().Println("Falla al listar los Respaldos Programados que estan cargando:", list.error());
    return;
  }
  for (const auto& rp : *list) {
    if (!Spawn([rp] { ExecRespaldoProgramado(rp); })) {
      app::LoggerError().Printf("Falla al reanudar el respaldo {}: no se pudo crear un hilo\n", rp.Nombre);
    }
  }
}

}  // namespace cron
