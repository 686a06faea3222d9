// The walk over a folder that decides which entries an archive gets, and in
// which order. Internal to the zip module.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"

namespace zip {

struct WalkItem {
  enum class Kind {
    kFile,      // a regular file, or a symbolic link to one
    kDir,       // a directory, or a symbolic link to one (not descended)
    kDangling,  // a symbolic link whose target cannot be examined
    kSpecial,   // a FIFO, socket or device: nothing to read safely
  };
  std::string path;  // the folder path and the names below it, joined by "/"
  std::string name;  // entry name: relative path, "/" after a directory
  Kind kind = Kind::kFile;
  std::uint64_t size = 0;  // a file's size when it was examined
};

// Visits everything below root, depth-first: the entries of each directory
// in byte-wise order of their names, a directory before its contents. The
// root itself (followed if it is a symbolic link) is not visited; a root
// that is not a directory has nothing below it. A path that cannot be
// examined, or a directory that cannot be listed, stops the walk with the
// cause wrapped with "Failed to walk in folder" (a directory's listing error
// comes at its own visit, before it is passed to visit). The first error
// visit returns stops the walk and is returned unchanged.
velk::Status Walk(const std::string& root, const std::function<velk::Status(const WalkItem&)>& visit);

}  // namespace zip
