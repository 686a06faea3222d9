#include "zip/walk.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/u8path.h"

namespace zip {
namespace {

namespace fs = std::filesystem;

velk::Error WalkError(const std::string& op, const std::string& path, const std::error_code& ec) {
  return velk::Error::Wrap("Failed to walk in folder", velk::Error(op + " " + path + ": " + ec.message()));
}

// The names in dir, sorted byte-wise.
velk::Result<std::vector<std::string>> ListDir(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(velk::U8Path(dir), ec);
  if (ec) return WalkError("open", dir, ec);
  std::vector<std::string> names;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    names.push_back(velk::U8String(it->path().filename()));
  }
  if (ec) return WalkError("readdirent", dir, ec);
  // std::string compares as unsigned bytes, the order the archive promises.
  std::sort(names.begin(), names.end());
  return names;
}

// Visits the entries of dir, whose sorted names are given.
velk::Status WalkDir(const std::string& dir, const std::string& prefix, const std::vector<std::string>& names,
                     const std::function<velk::Status(const WalkItem&)>& visit) {
  const std::string base = !dir.empty() && dir.back() == '/' ? dir : dir + "/";
  for (const std::string& n : names) {
    WalkItem item;
    item.path = base + n;
    item.name = prefix + n;
    std::error_code ec;
    fs::file_status st = fs::symlink_status(velk::U8Path(item.path), ec);
    if (ec) return WalkError("lstat", item.path, ec);
    bool descend = false;
    if (fs::is_symlink(st)) {
      // Not descended into: that could loop or leave the folder. A link to a
      // directory is kept as an empty directory entry rather than read as a
      // file, which could only fail and with it the whole backup.
      st = fs::status(velk::U8Path(item.path), ec);
      if (ec) {
        item.kind = WalkItem::Kind::kDangling;
      } else if (fs::is_directory(st)) {
        item.kind = WalkItem::Kind::kDir;
      } else if (fs::is_regular_file(st)) {
        item.kind = WalkItem::Kind::kFile;
      } else {
        item.kind = WalkItem::Kind::kSpecial;
      }
    } else if (fs::is_directory(st)) {
      item.kind = WalkItem::Kind::kDir;
      descend = true;
    } else if (fs::is_regular_file(st)) {
      item.kind = WalkItem::Kind::kFile;
    } else {
      item.kind = WalkItem::Kind::kSpecial;
    }
    if (item.kind == WalkItem::Kind::kFile) {
      item.size = fs::file_size(velk::U8Path(item.path), ec);
      if (ec) return WalkError("stat", item.path, ec);
    }
    if (item.kind == WalkItem::Kind::kDir) item.name += '/';
    if (descend) {
      // A directory's listing error belongs to its own visit, so list it
      // before handing it on.
      auto sub = ListDir(item.path);
      if (!sub) return sub.error();
      if (auto s = visit(item); !s) return s;
      if (auto s = WalkDir(item.path, item.name, *sub, visit); !s) return s;
    } else {
      if (auto s = visit(item); !s) return s;
    }
  }
  return {};
}

}  // namespace

velk::Status Walk(const std::string& root, const std::function<velk::Status(const WalkItem&)>& visit) {
  std::error_code ec;
  fs::file_status st = fs::status(velk::U8Path(root), ec);
  if (ec) return WalkError("stat", root, ec);
  if (!fs::is_directory(st)) return {};
  auto names = ListDir(root);
  if (!names) return names.error();
  return WalkDir(root, "", *names, visit);
}

}  // namespace zip
