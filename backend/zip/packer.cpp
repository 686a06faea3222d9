#include "zip/packer.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/u8path.h"
#include "platform/platform.h"
#include "zip/crypto.h"
#include "zip/deflater.h"
#include "zip/estimate.h"

namespace zip {
namespace {

// Input per block of a large file. Large enough that priming and sync
// flushes cost little compression, small enough to keep memory low.
constexpr std::size_t kBlockSize = 1024 * 1024;
// Bytes of queued blocks (input and output) before the reader waits: room
// for every worker's block, the one being written and a few in between, so
// that no thread waits for long; more would only cost memory.
constexpr std::size_t kMaxInFlight = 10 * 1024 * 1024;
// Queued blocks before the reader waits, to bound bookkeeping for tiny files.
constexpr std::size_t kMaxBlocks = 2048;
// A block whose first kProbeSize bytes, primed with as many before them,
// compress at least kFarRatio to one at level 1 is compressed in line: each
// block boundary of the parallel path costs some 17 bytes (sync flush, a new
// block header), which is 0.1 % of a 1 MiB block only once it compresses 64
// to one; zeros compress a thousand to one. The probe is small because
// every block after an entry's first pays for it on the reading thread.
constexpr std::size_t kProbeSize = 4 * 1024;
constexpr std::size_t kFarRatio = 32;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

velk::Error SysError(const std::string& op, const std::string& path, int err) {
  return velk::Error(op + " " + path + ": " + std::strerror(err));
}

}  // namespace

struct Packer::Entry {
  std::string path;
  std::string name;
  bool encrypted = false;
  bool zip64 = false;
  std::array<std::uint8_t, kSaltSize> salt{};
  EntryKeys keys;          // set by the worker of block 0
  std::uint64_t size = 0;  // set by the reader before the last block is queued
  std::uint32_t crc = 0;   // likewise, for unencrypted entries
};

struct Packer::Block {
  std::shared_ptr<Entry> entry;
  std::uint32_t index = 0;
  bool last = false;
  std::vector<std::uint8_t> in;  // the dictionary (dict bytes), then the block's data
  std::size_t dict = 0;
  std::vector<std::uint8_t> out;  // compressed data, or the entry's whole stored data if complete
  bool complete = false;
  bool compressed = false;  // out was made in line by the reading thread
  bool done = false;        // guarded by mu_
  std::size_t charge = 0;
};

bool Packer::NeedsKeys(const Block& b) { return b.index == 0 && b.entry->encrypted; }

unsigned Packer::DefaultWorkers() {
  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) n = 2;
  return n > 16 ? 16 : n;
}

Packer::Packer(ArchiveWriter& w, std::string pass, unsigned workers) : w_(w), pass_(std::move(pass)) {
  if (workers == 0) workers = 1;
  writer_ = std::thread([this] { WriterLoop(); });
  for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { WorkerLoop(); });
}

Packer::~Packer() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  work_cv_.notify_all();
  done_cv_.notify_all();
  for (auto& t : workers_) t.join();
  writer_.join();
}

void Packer::RethrowCrash() {
  // Called with mu_ held by the caller's lock, released by the throw.
  if (crash_) std::rethrow_exception(crash_);
}

velk::Status Packer::Submit(std::unique_ptr<Block> b) {
  // Input plus about as much output, or the output made in line.
  b->charge = b->compressed ? b->out.size() + 4096 : 2 * b->in.size() + 4096;
  std::unique_lock lk(mu_);
  room_cv_.wait(lk, [&] {
    return write_error_ || crash_ || order_.empty() ||
           (in_flight_ + b->charge <= kMaxInFlight && order_.size() < kMaxBlocks);
  });
  RethrowCrash();
  if (write_error_) return *write_error_;
  in_flight_ += b->charge;
  if (b->compressed) {
    b->done = true;
    order_.push_back(std::move(b));
    lk.unlock();
    done_cv_.notify_all();
    return {};
  }
  work_.push_back(b.get());
  order_.push_back(std::move(b));
  lk.unlock();
  work_cv_.notify_one();
  return {};
}

bool Packer::CompressesFar(const Block& b) {
  const std::size_t n = std::min(b.in.size() - b.dict, kProbeSize);
  if (n < kProbeSize) return false;  // too little to judge
  if (!probe_) probe_ = std::make_unique<Deflater>(1);
  // Primed like the block itself (with less), so that repeats reaching back
  // into the block before count.
  const std::size_t dict = std::min(b.dict, kProbeSize);
  probe_->Reset(b.in.data() + b.dict - dict, dict);
  probe_out_.clear();
  probe_->Compress(b.in.data() + b.dict, n, Deflater::Flush::kFinish, probe_out_);
  return probe_out_.size() * kFarRatio <= n;
}

void Packer::CompressInLine(Block& b, bool continuing, bool next_in_line) {
  if (!inline_) inline_ = std::make_unique<Deflater>();
  // The block before ended at a byte boundary (sync flush) unless it was
  // compressed here too, in which case the stream simply goes on.
  if (!continuing) inline_->Reset(b.in.data(), b.dict);
  const Deflater::Flush flush =
      b.last ? Deflater::Flush::kFinish : (next_in_line ? Deflater::Flush::kNone : Deflater::Flush::kSync);
  inline_->Compress(b.in.data() + b.dict, b.in.size() - b.dict, flush, b.out);
  std::vector<std::uint8_t>().swap(b.in);
  b.compressed = true;
}

velk::Status Packer::Drain() {
  std::unique_lock lk(mu_);
  room_cv_.wait(lk, [&] { return crash_ || order_.empty(); });
  RethrowCrash();
  if (write_error_) return *write_error_;
  return {};
}

velk::Status Packer::Fail(velk::Error err) {
  // An earlier entry's write failure comes first in walk order.
  if (auto st = Drain(); !st) return st;
  return err;
}

velk::Status Packer::Add(const WalkItem& item) {
  FilePtr f;
  switch (item.kind) {
    case WalkItem::Kind::kDir:
      break;
    case WalkItem::Kind::kSpecial:
      // Opening a FIFO would block the backup forever; a device could be
      // endless.
      return Fail(velk::Error::Wrap("Failed to open file " + item.path,
                                    velk::Error("open " + item.path + ": not a regular file or directory")));
    case WalkItem::Kind::kFile:
    case WalkItem::Kind::kDangling:
      f.reset(platform::OpenFile(velk::U8Path(item.path), "rb"));
      if (!f) return Fail(velk::Error::Wrap("Failed to open file " + item.path, SysError("open", item.path, errno)));
      std::setvbuf(f.get(), nullptr, _IONBF, 0);
      break;
  }

  auto entry = std::make_shared<Entry>();
  entry->path = item.path;
  entry->name = item.name;
  entry->encrypted = !pass_.empty();
  entry->zip64 = item.kind == WalkItem::Kind::kFile && item.size >= kZip64LocalThreshold;
  if (entry->encrypted) {
    if (auto st = RandomBytes(entry->salt.data(), entry->salt.size()); !st) {
      return Fail(velk::Error::Wrap("Failed to encryp file " + item.path, st.error()));
    }
  }
  std::uint32_t crc = crc32(0, nullptr, 0);

  // Reads the next block behind `prev` (whose tail becomes the dictionary).
  // Asks for one byte more than the size seen by the walk, so that an
  // unchanged small file is read in a single call and found complete.
  std::uint64_t read = 0;
  bool eof = f == nullptr;
  auto read_block = [&](const Block* prev) -> velk::Result<std::unique_ptr<Block>> {
    auto b = std::make_unique<Block>();
    b->entry = entry;
    if (prev != nullptr) {
      b->index = prev->index + 1;
      b->dict = std::min(prev->in.size(), kDictSize);
    }
    std::size_t want = 0;
    if (!eof) {
      want = read <= item.size ? static_cast<std::size_t>(std::min<std::uint64_t>(item.size - read + 1, kBlockSize))
                               : kBlockSize;
    }
    b->in.resize(b->dict + want);
    if (prev != nullptr) std::memcpy(b->in.data(), prev->in.data() + prev->in.size() - b->dict, b->dict);
    std::size_t n = 0;
    if (want > 0) {
      n = std::fread(b->in.data() + b->dict, 1, want, f.get());
      if (n < want) {
        if (std::ferror(f.get())) {
          return velk::Error::Wrap("Failed to copy file " + item.path, SysError("read", item.path, errno));
        }
        eof = true;
      }
    }
    b->in.resize(b->dict + n);
    if (!entry->encrypted) crc = crc32_z(crc, b->in.data() + b->dict, n);
    read += n;
    return b;
  };

  auto cur = read_block(nullptr);
  if (!cur) return Fail(cur.error());
  std::unique_ptr<Block> block = std::move(*cur);
  // Whether `block`, and the block before it, are compressed in line. The
  // first block of an entry never is (its worker also derives the keys);
  // how an in-line block ends depends on whether the next one is too.
  bool in_line = false;
  bool prev_in_line = false;
  while (!eof) {
    auto next = read_block(block.get());
    if (!next) return Fail(next.error());
    if ((*next)->in.size() == (*next)->dict) break;  // nothing more: `block` is the last
    const bool next_in_line = CompressesFar(**next);
    if (in_line) CompressInLine(*block, prev_in_line, next_in_line);
    if (auto st = Submit(std::move(block)); !st) return st;
    block = std::move(*next);
    prev_in_line = in_line;
    in_line = next_in_line;
  }
  f.reset();  // closed before the next item is visited
  entry->size = read;
  entry->crc = crc;
  block->last = true;
  if (in_line) CompressInLine(*block, prev_in_line, false);
  return Submit(std::move(block));
}

velk::Status Packer::Close() { return Drain(); }

void Packer::WorkerLoop() {
  Deflater deflater;
  for (;;) {
    // A block that starts an encrypted entry brings along those that follow
    // it in the queue, up to kKeyBatch, so that their keys are derived side
    // by side: that is where small files spend most of their time.
    Block* batch[kKeyBatch] = {};
    std::size_t taken = 0;
    {
      std::unique_lock lk(mu_);
      work_cv_.wait(lk, [&] { return stop_ || !work_.empty(); });
      if (stop_) return;
      do {
        batch[taken++] = work_.front();
        work_.pop_front();
      } while (taken < kKeyBatch && NeedsKeys(*batch[0]) && !work_.empty() && NeedsKeys(*work_.front()));
    }
    bool crashed = false;
    try {
      if (NeedsKeys(*batch[0])) {
        const std::array<std::uint8_t, kSaltSize>* salts[kKeyBatch];
        EntryKeys* keys[kKeyBatch];
        for (std::size_t i = 0; i < taken; ++i) {
          salts[i] = &batch[i]->entry->salt;
          keys[i] = &batch[i]->entry->keys;
        }
        DeriveKeysBatch(pass_, salts, keys, taken);
      }
    } catch (...) {
      std::lock_guard lk(mu_);
      if (!crash_) crash_ = std::current_exception();
      crashed = true;
    }
    for (std::size_t i = 0; i < taken; ++i) {
      Block* b = batch[i];
      if (!crashed) {
        try {
          Process(*b, deflater);
        } catch (...) {
          std::lock_guard lk(mu_);
          if (!crash_) crash_ = std::current_exception();
          crashed = true;
        }
      }
      {
        std::lock_guard lk(mu_);
        b->done = true;
      }
      done_cv_.notify_one();
    }
    if (crashed) room_cv_.notify_all();  // the reader rethrows it
  }
}

void Packer::Deflate(Block& b, Deflater& d) {
  const std::uint8_t* data = b.in.data() + b.dict;
  const std::size_t n = b.in.size() - b.dict;
  const Deflater::Flush end = b.last ? Deflater::Flush::kFinish : Deflater::Flush::kSync;

  // Which spans of the block Deflate would not shrink: those go into stored
  // blocks, at little more than the cost of copying them.
  constexpr std::size_t kMaxSpans = (kBlockSize + kEstimateSpan - 1) / kEstimateSpan;
  bool stored[kMaxSpans] = {};
  const std::size_t spans = std::min((n + kEstimateSpan - 1) / kEstimateSpan, kMaxSpans);
  std::size_t stored_spans = 0;
  for (std::size_t i = 0; i < spans; ++i) {
    const std::size_t at = i * kEstimateSpan;
    // The last span takes whatever is left, should the block be longer.
    const std::size_t len = i + 1 == spans ? n - at : kEstimateSpan;
    stored[i] = LooksIncompressible(data + at, len);
    stored_spans += stored[i] ? 1 : 0;
  }

  if (spans > 0 && stored_spans == spans) {
    // The block ends at a byte boundary either way, so it needs nothing of
    // zlib.
    b.out.reserve(Deflater::StoredSize(n));
    Deflater::AppendStored(data, n, b.last, b.out);
    return;
  }
  b.out.reserve(n + n / 64 + 64);
  d.Reset(b.in.data(), b.dict);
  if (stored_spans == 0) {
    d.Compress(data, n, end, b.out);
    return;
  }
  // Runs of spans of one kind, each as stored or as compressed blocks.
  for (std::size_t i = 0; i < spans;) {
    std::size_t j = i + 1;
    while (j < spans && stored[j] == stored[i]) ++j;
    const std::size_t from = i * kEstimateSpan;
    const std::size_t to = j == spans ? n : j * kEstimateSpan;
    d.SetStored(stored[i], b.out);
    d.Compress(data + from, to - from, Deflater::Flush::kNone, b.out);
    i = j;
  }
  d.Compress(nullptr, 0, end, b.out);
}

void Packer::Process(Block& b, Deflater& d) {
  Entry& e = *b.entry;
  Deflate(b, d);
  std::vector<std::uint8_t>().swap(b.in);
  if (b.index == 0 && b.last && e.encrypted) {
    // The whole entry is here: salt, verifier, ciphertext, MAC.
    std::vector<std::uint8_t> stored(kAesOverhead + b.out.size());
    std::memcpy(stored.data(), e.salt.data(), kSaltSize);
    std::memcpy(stored.data() + kSaltSize, e.keys.verifier.data(), kVerifierSize);
    std::uint8_t* data = stored.data() + kSaltSize + kVerifierSize;
    std::memcpy(data, b.out.data(), b.out.size());
    EntryCipher c(e.keys);
    c.Encrypt(data, b.out.size());
    auto mac = c.Mac();
    std::memcpy(data + b.out.size(), mac.data(), kMacSize);
    b.out.swap(stored);
    b.complete = true;
  }
}

velk::Status Packer::Write(Block& b) {
  Entry& e = *b.entry;
  if (b.index == 0) {
    const std::string context = e.encrypted ? "Failed to encryp file " + e.path : "Failed to create zip header";
    if (auto st = w_.BeginEntry(e.name, e.encrypted, e.zip64); !st) return velk::Error::Wrap(context, st.error());
    stored_ = 0;
    cipher_.reset();
    if (e.encrypted && !b.complete) {
      if (auto st = w_.Write(e.salt.data(), kSaltSize); !st) return velk::Error::Wrap(context, st.error());
      if (auto st = w_.Write(e.keys.verifier.data(), kVerifierSize); !st) return velk::Error::Wrap(context, st.error());
      stored_ += kSaltSize + kVerifierSize;
      cipher_ = std::make_unique<EntryCipher>(e.keys);
    }
  }
  const std::string context = "Failed to copy file " + e.path;
  if (cipher_) cipher_->Encrypt(b.out.data(), b.out.size());
  if (auto st = w_.Write(b.out.data(), b.out.size()); !st) return velk::Error::Wrap(context, st.error());
  stored_ += b.out.size();
  if (b.last) {
    if (cipher_) {
      auto mac = cipher_->Mac();
      if (auto st = w_.Write(mac.data(), mac.size()); !st) return velk::Error::Wrap(context, st.error());
      stored_ += mac.size();
      cipher_.reset();
    }
    if (auto st = w_.EndEntry(stored_, e.size, e.encrypted ? 0 : e.crc); !st) {
      return velk::Error::Wrap(context, st.error());
    }
  }
  return {};
}

void Packer::WriterLoop() {
  for (;;) {
    Block* b = nullptr;
    bool skip = false;
    {
      std::unique_lock lk(mu_);
      done_cv_.wait(lk, [&] { return stop_ || (!order_.empty() && order_.front()->done); });
      if (stop_) return;
      b = order_.front().get();
      // After a failure the rest is only released, never written.
      skip = write_error_.has_value() || crash_ != nullptr;
    }
    velk::Status st;
    if (!skip) {
      try {
        st = Write(*b);
      } catch (...) {
        std::lock_guard lk(mu_);
        if (!crash_) crash_ = std::current_exception();
      }
    }
    {
      std::lock_guard lk(mu_);
      if (!st && !write_error_) write_error_ = st.error();
      in_flight_ -= b->charge;
      order_.pop_front();
    }
    room_cv_.notify_all();
  }
}

}  // namespace zip
