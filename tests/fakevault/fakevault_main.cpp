// velk-fakevault: serves a fake vault on 127.0.0.1 until killed, for running
// the agent locally (TREVLA_SERVER=http://127.0.0.1:PORT).
//   velk-fakevault [PORT [APIKEY]]
// Uploads are counted, not kept: nothing here could read their bytes back,
// and a large archive would otherwise sit whole in memory.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "fakevault/fake_vault.h"

int main(int argc, char** argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : 0;
  std::string key = argc > 2 ? argv[2] : "dev-apikey";
  fakevault::FakeVault vault(port);
  vault.SetKeepUploadBytes(false);
  vault.AddAccount(key, "1", "XAXX010101000", "Cuenta de desarrollo");
  std::printf("%s\n", vault.BaseURL().c_str());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
