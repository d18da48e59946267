#pragma once

// The thread layout behind reading, hashing and sealing a whole model: records travel through a
// fixed ring of buffers in file order, so memory stays bounded whatever the model's size.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tavrix/base/encoding.hpp"
#include "tavrix/brain/model_crypto_error.hpp"

namespace tavrix::brain::detail {

// Threads that run the cipher beside the reader, the hasher and the writer: one below 4 cores,
// else a quarter of the cores, at least two and at most kMaxCipherThreads. Two already open
// records faster than one core hashes them; more only add ring slots to fault in and compete
// with the hasher for memory bandwidth (on 8 cores, four were measurably slower than two).
// The cores are those this process may run on.
inline constexpr unsigned kMaxCipherThreads = 4;
unsigned cipher_threads_for_cores(unsigned cores);
unsigned cipher_threads();
// Fixes cipher_threads() for the whole process (tests and benchmarks force the single-thread
// path with 1); 0 goes back to counting the cores. Not for use while a ring runs.
void force_cipher_threads(unsigned count);
// cipher_threads(), but no more than there are records of `record_bytes` in `bytes`.
unsigned cipher_threads_for(std::uint64_t bytes, std::uint64_t record_bytes);
// Ring slots for `workers` cipher threads.
std::size_t ring_slots(unsigned workers);

// One record's buffer and what the stages note about it; the stages give the fields their meaning.
struct RecordSlot {
  base::Bytes buffer;
  // For a transform that keeps its input in `buffer` for the consumers and puts its output here.
  base::Bytes output;
  std::size_t length = 0;
  std::uint8_t flag = 0;
};

// Where in a record's life a failure happened; for one record, earlier stages rank first.
enum class RecordStage : int { Read = 0, Cipher = 1, Consume = 2, AfterLast = 3 };

// Moves records through `slots` buffers: one thread reads them in order, `workers` threads
// transform them in any order, and each consumer takes every transformed record strictly in
// order on a thread of its own (the first one on the caller's). A slot is read again only once
// every consumer has passed it. A stage that fails stops; so does every stage that would work on
// a later record or stage. The failure returned is the earliest in (record, stage) order, which is
// what one thread doing read, transform and consume per record would have met first.
class RecordRing {
 public:
  enum class ReadOutcome { More, Last, None };
  struct Stages {
    // Fills the slot with record `index`: More, or Last for the final record, or None when the
    // input ended before this record (it is not a record then). Reader thread, in order.
    std::function<CryptoResult<ReadOutcome>(std::uint64_t index, RecordSlot&)> read;
    // Runs on the reader thread once the last record was read; may be empty. Its failure ranks
    // after everything done with the last record.
    std::function<CryptoResult<void>()> after_last;
    // Transforms one record in place; several threads at once. Empty: records pass unchanged.
    std::function<CryptoResult<void>(std::uint64_t index, RecordSlot&)> transform;
    // Consumers; each sees every record in order, reading the slot only.
    std::vector<std::function<CryptoResult<void>(std::uint64_t index, const RecordSlot&)>>
        consumers;
  };

  // `workers` is ignored (no worker thread) when the stages have no transform.
  RecordRing(std::size_t slots, unsigned workers);
  RecordRing(const RecordRing&) = delete;
  RecordRing& operator=(const RecordRing&) = delete;
  // Zeroes the buffers.
  ~RecordRing();

  // Runs every stage until the input is used up or a stage failed, and joins the threads.
  // Returns the earliest failure, or Io when a thread cannot be started. Once per ring.
  CryptoResult<void> run(const Stages& stages);

 private:
  struct FailureKey {
    std::uint64_t record;
    RecordStage stage;
    auto operator<=>(const FailureKey&) const = default;
  };

  void read_all(const Stages& stages);
  void transform_all(const Stages& stages);
  void consume_all(const Stages& stages, std::size_t consumer);

  void fail(FailureKey key, ModelCryptoError error);
  void end_input(std::uint64_t records);
  void wake_all();
  // Helpers below are called with mutex_ held.
  [[nodiscard]] bool stopped_before(FailureKey key) const {
    return failure_ && failure_->first < key;
  }
  [[nodiscard]] bool past_end(std::uint64_t record) const { return end_ && record >= *end_; }
  [[nodiscard]] std::uint64_t slowest_consumer() const;
  void mark_ready(std::uint64_t record);

  std::vector<RecordSlot> slots_;
  unsigned workers_;

  // mutex_ guards the counters, end_, failure_ and done_. A slot belongs to the reader until
  // read_ passes it, then to the worker that claimed it until ready_ passes it, then to the
  // consumers together (each only reads it) until the slowest of them passes it.
  std::mutex mutex_;
  std::condition_variable reader_wait_;
  std::condition_variable worker_wait_;
  std::condition_variable consumer_wait_;
  std::uint64_t read_ = 0;               // records read
  std::uint64_t claimed_ = 0;            // records a worker has taken
  std::uint64_t ready_ = 0;              // records transformed, with none missing before them
  std::vector<std::uint64_t> consumed_;  // per consumer
  std::vector<bool> done_;               // per slot: transformed, but an earlier record is not
  std::optional<std::uint64_t> end_;     // records the reader delivered, once it stopped
  std::optional<std::pair<FailureKey, ModelCryptoError>> failure_;
};

}  // namespace tavrix::brain::detail
