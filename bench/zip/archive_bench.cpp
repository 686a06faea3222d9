// archive_bench FOLDER [--keep]
//
// Packs FOLDER the way a backup run does (fresh password, encrypted entries)
// and prints the archive, its password, its SHA-256 as computed while
// writing, the input and output sizes and the throughput. The archive is deleted afterwards unless --keep is given.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "zip/zip.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "--keep") != 0)) {
    std::fprintf(stderr, "usage: %s FOLDER [--keep]\n", argv[0]);
    return 2;
  }
  // As the agent sets it up.
  platform::TuneAllocator();
  const std::string folder = argv[1];
  const bool keep = argc == 3;

  // Input size: the regular files below the folder (links not followed).
  std::uintmax_t input = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file() && !it->is_symlink()) input += it->file_size();
  }

  const auto start = std::chrono::steady_clock::now();
  zip::PackResult r = zip::FolderWithRandomPassword(folder);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r.err.ok()) {
    std::fprintf(stderr, "error: %s\n", r.err.error().Text().c_str());
    return 1;
  }
  const std::uintmax_t output = fs::file_size(r.tempFile);
  std::printf("archive: %s\n", r.tempFile.c_str());
  std::printf("password: %s\n", r.pass.c_str());
  std::printf("sha256: %s\n", r.sha256.c_str());
  std::printf("input: %ju bytes\n", input);
  std::printf("output: %ju bytes\n", output);
  std::printf("time: %.3f s\n", secs);
  std::printf("throughput: %.1f MiB/s\n", secs > 0 ? static_cast<double>(input) / (1024.0 * 1024.0) / secs : 0.0);
  if (!keep) fs::remove(r.tempFile, ec);
  return 0;
}
