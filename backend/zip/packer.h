// Turns walked items into archive entries on several threads. Internal to
// the zip module.
//
// The calling thread reads the files in walk order, one file open at a time,
// and cuts them into blocks. Worker threads derive each entry's keys (those of
// consecutive small entries several at a time, side by side) and
// compress the blocks; a block after the first is primed with the 32 KiB
// before it and all but the last end with a sync flush, so the blocks of a
// file join into one valid Deflate stream. Stretches that Deflate would not
// shrink (already compressed data) are judged cheaply beforehand and go into
// stored blocks of the same stream instead. Data that compresses very far
// (long runs of zeros, say), where the few bytes each sync flush and new
// block header cost would show in the archive's size, is compressed by the
// reading thread itself as one stream across its blocks, without flushes.
// An entry that fits in one block is also encrypted and authenticated by its
// worker. A writer thread takes the blocks in walk order and writes them,
// encrypting the blocks of larger files on the way. The bytes in flight are
// bounded, so memory does not grow with file sizes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "zip/archive_writer.h"
#include "zip/walk.h"

namespace zip {

class Deflater;
class EntryCipher;

class Packer {
 public:
  // Uses w from its own writer thread until Close() returns. workers is the
  // number of compressing threads (at least 1).
  Packer(ArchiveWriter& w, std::string pass, unsigned workers);
  // Stops the threads; entries not yet written are dropped.
  ~Packer();
  Packer(const Packer&) = delete;
  Packer& operator=(const Packer&) = delete;

  // Reads item and queues its entry; returns once the file is closed. An
  // error of an earlier entry's writing is returned in preference to this
  // item's own, so the first failure in walk order is the one reported.
  // Rethrows a worker's unexpected exception.
  velk::Status Add(const WalkItem& item);
  // Waits until every queued entry is written; returns the first write error.
  velk::Status Close();

  // The default number of compressing threads for this machine.
  static unsigned DefaultWorkers();

 private:
  struct Entry;
  struct Block;

  velk::Status Submit(std::unique_ptr<Block> b);
  velk::Status Fail(velk::Error err);
  velk::Status Drain();
  void RethrowCrash();
  void WorkerLoop();
  void WriterLoop();
  void Process(Block& b, Deflater& d);
  static void Deflate(Block& b, Deflater& d);
  static bool NeedsKeys(const Block& b);
  // Whether a block (after the first of its entry) is to be compressed in
  // line by the reading thread: a quick probe of its start compresses very
  // far.
  bool CompressesFar(const Block& b);
  // Compresses b in line, continuing the reading thread's stream when the
  // block before it was compressed so too (continuing). The stream goes on
  // into the next block when that one is in line too (next_in_line), else
  // it ends at a byte boundary, or for good after the entry's last block.
  void CompressInLine(Block& b, bool continuing, bool next_in_line);
  velk::Status Write(Block& b);

  ArchiveWriter& w_;
  const std::string pass_;

  std::mutex mu_;
  std::condition_variable work_cv_;           // work_ gained a block, or stop_
  std::condition_variable done_cv_;           // a block was compressed, or stop_
  std::condition_variable room_cv_;           // a block was written, or a failure
  std::deque<Block*> work_;                   // guarded by mu_: not yet taken by a worker
  std::deque<std::unique_ptr<Block>> order_;  // guarded by mu_: not yet written, in walk order
  std::size_t in_flight_ = 0;                 // guarded by mu_: bytes held by order_
  bool stop_ = false;                         // guarded by mu_
  std::optional<velk::Error> write_error_;    // guarded by mu_
  std::exception_ptr crash_;                  // guarded by mu_

  // The reading thread's own compressors, made on first use.
  std::unique_ptr<Deflater> probe_;
  std::unique_ptr<Deflater> inline_;
  std::vector<std::uint8_t> probe_out_;
  // The writer thread's state for the entry being written.
  std::unique_ptr<EntryCipher> cipher_;
  std::uint64_t stored_ = 0;

  std::vector<std::thread> workers_;
  std::thread writer_;
};

}  // namespace zip
