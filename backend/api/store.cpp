#include "api/store.h"

#include <leveldb/db.h>

#include <mutex>

#include "api/upload.h"
#include "platform/platform.h"

namespace api {

namespace {
std::mutex storeMu;  // held while opening; guards the pointer
// Open until the process ends (never closed, so no task can outlive it);
// LevelDB itself is safe for concurrent use.
leveldb::DB* store = nullptr;  // guarded by storeMu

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
  leveldb::Status s = leveldb::DB::Open(options, DBPath, &db);
  if (!s.ok()) return velk::Error::Wrap("Failed to create store", velk::Error(s.ToString()));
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
  if (!s.ok()) return velk::Error(s.ToString());
  return velk::Status::Ok();
}

velk::Result<std::optional<std::string>> StoreGet(const std::string& fingerprint) {
  leveldb::DB* db = OpenStore();
  if (db == nullptr) return velk::Error("store not open");
  std::string url;
  leveldb::Status s = db->Get(leveldb::ReadOptions(), fingerprint, &url);
  if (s.IsNotFound()) return std::optional<std::string>();
  if (!s.ok()) return velk::Error(s.ToString());
  return std::optional<std::string>(std::move(url));
}

}  // namespace internal
}  // namespace api
