/*
 * Moves records through a fixed set of slots with one reader thread, optional transform threads
 * and in-order consumers, the first of which runs on the caller of run(). Progress lives in
 * counters under one mutex: the reader raises read_, workers raise claimed_ and then ready_, and
 * the smallest entry of consumed_ tells the reader which slots it may reuse. The stage callbacks
 * run with the mutex released, since the counters alone decide who may touch a slot. Threads leave
 * their loops when they reach end_ or when failure_ ranks before their next step.
 */
#include "record_ring.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <system_error>
#include <thread>

#include "tavrix/base/crypto.hpp"

namespace tavrix::brain::detail {
namespace {

// Relaxed access is enough: no other data is published through this value.
std::atomic<unsigned> forced_cipher_threads{0};

unsigned available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1.
  return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace

unsigned cipher_threads_for_cores(unsigned cores) {
  if (cores < 4) return 1;
  // 4 to 11 cores give 2 threads, 12 give 3, and 16 or more give 4.
  return std::clamp(cores / 4, 2U, kMaxCipherThreads);
}

unsigned cipher_threads() {
  const unsigned forced = forced_cipher_threads.load(std::memory_order_relaxed);
  return forced != 0 ? forced : cipher_threads_for_cores(available_cores());
}

void force_cipher_threads(unsigned count) {
  forced_cipher_threads.store(count, std::memory_order_relaxed);
}

std::size_t ring_slots(unsigned workers) {
  // Each cipher thread holds one record; the rest keep the hasher and the writer supplied and
  // let the reader run ahead.
  return 2 * std::size_t{workers} + 4;
}

unsigned cipher_threads_for(std::uint64_t bytes, std::uint64_t record_bytes) {
  // Rounds up, so 10 bytes in records of 4 count as 3; empty input still counts as one record.
  // record_bytes must not be zero.
  const std::uint64_t records =
      std::max<std::uint64_t>(1, (bytes + record_bytes - 1) / record_bytes);
  return static_cast<unsigned>(std::min<std::uint64_t>(cipher_threads(), records));
}

RecordRing::RecordRing(std::size_t slots, unsigned workers)
    : slots_(std::max<std::size_t>(slots, 1)),
      workers_(std::max(workers, 1U)),
      done_(slots_.size(), false) {}

RecordRing::~RecordRing() {
  // The buffers held model plaintext.
  for (RecordSlot& slot : slots_) {
    base::secure_zero(slot.buffer);
    base::secure_zero(slot.output);
  }
}

CryptoResult<void> RecordRing::run(const Stages& stages) {
  // One entry exists even without consumers, because slowest_consumer() dereferences the minimum.
  consumed_.assign(std::max<std::size_t>(stages.consumers.size(), 1), 0);
  const unsigned workers = stages.transform ? workers_ : 0;
  {
    std::vector<std::jthread> threads;
    try {
      threads.reserve(1 + workers + consumed_.size());
      threads.emplace_back([&] { read_all(stages); });
      for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&] { transform_all(stages); });
      for (std::size_t i = 1; i < stages.consumers.size(); ++i) {
        threads.emplace_back([&, i] { consume_all(stages, i); });
      }
    } catch (const std::system_error& e) {
      // Stops whatever did start before it is joined.
      fail({0, RecordStage::Read},
           ModelCryptoError::io(std::string("cannot start a thread: ") + e.what()));
    }
    // If starting a thread failed, this returns at once, because {0, Read} ranks before {0,
    // Consume}.
    if (!stages.consumers.empty()) consume_all(stages, 0);
  }  // joins every thread
  // Read without the mutex, which is possible only because the threads were joined at the end of
  // the block above.
  if (failure_) return std::unexpected(std::move(failure_->second));
  return {};
}

void RecordRing::read_all(const Stages& stages) {
  const std::size_t count = slots_.size();
  for (std::uint64_t record = 0;; ++record) {
    bool stop = false;
    {
      std::unique_lock lock(mutex_);
      // With 8 slots and the slowest consumer at 3, record 10 may be read, but record 11 must
      // wait: it shares slot 3 with the record still being consumed.
      reader_wait_.wait(lock, [&] {
        return record < slowest_consumer() + count || stopped_before({record, RecordStage::Read});
      });
      stop = stopped_before({record, RecordStage::Read});
    }
    if (stop) {
      end_input(record);
      return;
    }
    auto outcome = stages.read(record, slots_[record % count]);
    if (!outcome) {
      // Records before this one still run to completion, so a failure in one of them can still
      // replace this one.
      fail({record, RecordStage::Read}, std::move(outcome).error());
      end_input(record);
      return;
    }
    if (*outcome == ReadOutcome::None) {
      end_input(record);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      ++read_;
      if (!stages.transform) ready_ = read_;
    }
    if (stages.transform) {
      worker_wait_.notify_one();
    } else {
      consumer_wait_.notify_all();
    }
    if (*outcome == ReadOutcome::Last) {
      // Announced before after_last runs, so the other threads can finish the remaining records
      // meanwhile.
      end_input(record + 1);
      if (stages.after_last) {
        if (auto after = stages.after_last(); !after) {
          fail({record, RecordStage::AfterLast}, std::move(after).error());
        }
      }
      return;
    }
  }
}

void RecordRing::transform_all(const Stages& stages) {
  for (;;) {
    std::uint64_t record = 0;
    {
      std::unique_lock lock(mutex_);
      worker_wait_.wait(lock, [&] {
        return claimed_ < read_ || past_end(claimed_) ||
               stopped_before({claimed_, RecordStage::Cipher});
      });
      if (claimed_ >= read_ || stopped_before({claimed_, RecordStage::Cipher})) return;
      // Claimed under the lock, so no two workers get the same record.
      record = claimed_++;
    }
    if (auto done = stages.transform(record, slots_[record % slots_.size()]); !done) {
      fail({record, RecordStage::Cipher}, std::move(done).error());
      // The record is never marked ready, so ready_ cannot pass it and no consumer sees it.
      return;
    }
    mark_ready(record);
  }
}

// Locks mutex_ itself, so the caller must not hold it.
void RecordRing::mark_ready(std::uint64_t record) {
  bool advanced = false;
  {
    std::lock_guard lock(mutex_);
    done_[record % slots_.size()] = true;
    // If ready_ is 5 and record 6 finishes first, only its flag is set; when 5 finishes, ready_
    // moves to 7. Flags are cleared on the way because the slots will be reused.
    while (ready_ < read_ && done_[ready_ % slots_.size()]) {
      done_[ready_ % slots_.size()] = false;
      ++ready_;
      advanced = true;
    }
  }
  if (advanced) consumer_wait_.notify_all();
}

void RecordRing::consume_all(const Stages& stages, std::size_t consumer) {
  const auto& consume = stages.consumers[consumer];
  for (std::uint64_t record = 0;; ++record) {
    {
      std::unique_lock lock(mutex_);
      consumer_wait_.wait(lock, [&] {
        return record < ready_ || past_end(record) ||
               stopped_before({record, RecordStage::Consume});
      });
      if (record >= ready_ || stopped_before({record, RecordStage::Consume})) return;
    }
    if (auto done = consume(record, slots_[record % slots_.size()]); !done) {
      fail({record, RecordStage::Consume}, std::move(done).error());
      return;
    }
    bool freed = false;
    {
      std::lock_guard lock(mutex_);
      const std::uint64_t before = slowest_consumer();
      ++consumed_[consumer];
      // With consumers at 3 and 5, only progress by the first frees a slot.
      freed = slowest_consumer() != before;
    }
    if (freed) reader_wait_.notify_one();
  }
}

std::uint64_t RecordRing::slowest_consumer() const {
  return *std::min_element(consumed_.begin(), consumed_.end());
}

void RecordRing::fail(FailureKey key, ModelCryptoError error) {
  {
    std::lock_guard lock(mutex_);
    // A failure with an equal key keeps the one stored first.
    if (!failure_ || key < failure_->first) failure_.emplace(key, std::move(error));
  }
  wake_all();
}

void RecordRing::end_input(std::uint64_t records) {
  {
    std::lock_guard lock(mutex_);
    end_ = records;
  }
  wake_all();
}

void RecordRing::wake_all() {
  reader_wait_.notify_all();
  worker_wait_.notify_all();
  consumer_wait_.notify_all();
}

}  // namespace tavrix::brain::detail
