#include "api/store.h"

#include <leveldb/db.h>

#include <mutex>
#include <string>

#include "api/upload.h"
#include "common/u8path.h"
#include "platform/platform.h"

namespace api {

namespace {
std::mutex storeMu;  // held while opening; guards the pointer
// Open until the process ends (never closed, so no task can outlive it);
// LevelDB itself is safe for concurrent use.
leveldb::DB* store = nullptr;  // guarded by storeMu

// LevelDB's texts, without the line end some systems' messages carry.
velk::Error StoreError(const leveldb::Status& s) {
  std::string text = s.ToString();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return velk::Error(text);
}

leveldb::DB* OpenStore() {
  std::lock_guard<std::mutex> lock(storeMu);
  return store;
}
}  // namespace

velk::Status createStore() {
  std::lock_guard<std::mutex> lock(storeMu);
  if (store) return velk::Status::Ok();
  // The entries name the vault's upload URLs: the folder is its owner's
  // only, made so or tightened at every opening.
  if (auto st = platform::CreateOwnerOnlyDir(DBPath); !st.ok()) {
    return velk::Error::Wrap("Failed to create store", st.error());
  }
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* db = nullptr;
  // In the system's own separators: some Windows file calls LevelDB makes
  // refuse a relative path written with "/".
  const std::string dir = velk::U8String(velk::U8Path(DBPath).make_preferred());
  leveldb::Status s = leveldb::DB::Open(options, dir, &db);
  if (!s.ok()) return velk::Error::Wrap("Failed to create store", StoreError(s));
  store = db;
  return velk::Status::Ok();
}

namespace internal {

velk::Status StorePut(const std::string& fingerprint, const std::string& url) {
  leveldb::DB* db = OpenStore();
  if (db == nullptr) return velk::Error("store not open");
  // Synced: the entry is what lets an upload resume after a crash.
  leveldb::WriteOptions wo;
  wo.sync = true;
  leveldb::Status s = db->Put(wo, fingerprint, url);
  if (!s.ok()) return StoreError(s);
  return velk::Status::Ok();
}

velk::Result<std::optional<std::string>> StoreGet(const std::string& fingerprint) {
  leveldb::DB* db = OpenStore();
  if (db == nullptr) return velk::Error("store not open");
  std::string url;
  leveldb::Status s = db->Get(leveldb::ReadOptions(), fingerprint, &url);
  if (s.IsNotFound()) return std::optional<std::string>();
  if (!s.ok()) return StoreError(s);
  return std::optional<std::string>(std::move(url));
}

}  // namespace internal
}  // namespace api
