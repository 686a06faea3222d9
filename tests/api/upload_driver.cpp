// A process that announces or uploads one archive, for tests that need the
// upload to cross a process boundary (a kill, a restart).
//   upload_driver create BASEURL APIKEY IDTREVLA FILE PASSWORD
//     prints "uuid ID"
//   upload_driver upload BASEURL APIKEY IDTREVLA FILE ATTEMPTS [DELAY_MS]
//     prints "progress OFFSET SIZE" for each report as it is taken (waiting
//     DELAY_MS before taking each one), then "done"
// On failure prints "error TEXT" and exits with status 1. The retry wait
// is cut to nothing.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "api/api.h"
#include "api/upload.h"

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: upload_driver create|upload BASEURL APIKEY IDTREVLA FILE ARG [DELAY_MS]\n");
    return 2;
  }
  std::string mode = argv[1];
  api::SetBaseURL(argv[2]);
  api::SetUploadSettings({std::chrono::milliseconds(0)});
  if (mode == "create") {
    auto uuid = api::CreateRespaldoInformacion(argv[3], argv[4], argv[5], argv[6]);
    if (!uuid.ok()) {
      std::printf("error %s\n", uuid.error().Text().c_str());
      return 1;
    }
    std::printf("uuid %s\n", uuid->c_str());
    return 0;
  }
  int delayMs = argc > 7 ? std::stoi(argv[7]) : 0;
  api::ProgressQueue queue(1);
  std::thread consumer([&] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      auto p = queue.Take();
      if (!p) return;
      std::printf("progress %lld %lld\n", static_cast<long long>(p->Offset()), static_cast<long long>(p->Size()));
      std::fflush(stdout);
    }
  });
  velk::Status st = api::UploadRespaldoInformacion(argv[3], "driver", argv[4], argv[5], std::stoi(argv[6]), queue);
  queue.Close();
  consumer.join();
  if (!st.ok()) {
    std::printf("error %s\n", st.error().Text().c_str());
    return 1;
  }
  std::printf("done\n");
  return 0;
}
