// The ring that reads, transforms and consumes records on several threads: whatever the thread
// count and however the transforms overtake one another, consumers see each record once, in
// order, with its own content; a slot is never read into while a consumer still uses it; the
// failure reported is the earliest in (record, stage) order and no consumer sees a record past it.

#include "crypto/record_ring.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tavrix::brain::detail {
namespace {

using Stage = RecordStage;
using Outcome = RecordRing::ReadOutcome;

struct Fault {
  std::uint64_t record;
  Stage stage;
};

struct Scenario {
  std::uint64_t records = 0;      // the input holds this many
  bool input_ends_early = false;  // the reader finds no Last record, only the end (None)
  unsigned workers = 1;
  std::size_t slots = 1;
  std::vector<Fault> faults;
  unsigned seed = 0;  // transform delays
};

std::string fault_text(std::uint64_t record, Stage stage) {
  return std::to_string(record) + "/" + std::to_string(static_cast<int>(stage));
}

// Runs a scenario with two consumers (the second may fail, as a writer does) and checks every
// rule of the ring against it.
void run_and_check(const Scenario& s) {
  std::string faults;
  for (const Fault& f : s.faults) faults += " " + fault_text(f.record, f.stage);
  SCOPED_TRACE(::testing::Message()
               << s.records << " records" << (s.input_ends_early ? " (no last)" : "") << ", "
               << s.workers << " workers, " << s.slots << " slots, faults:" << faults << ", seed "
               << s.seed);
  auto fault_at = [&](std::uint64_t record, Stage stage) -> CryptoResult<void> {
    for (const Fault& f : s.faults) {
      if (f.record == record && f.stage == stage) {
        return std::unexpected(ModelCryptoError::io(fault_text(record, stage)));
      }
    }
    return {};
  };
  std::vector<std::vector<std::uint64_t>> seen(2);
  std::atomic<std::uint64_t> consumed[2] = {0, 0};
  std::atomic<bool> overwrote_slot{false};
  std::vector<unsigned> delays(s.records + 1);
  std::mt19937 random(s.seed);
  for (auto& d : delays) d = random() % 4 == 0 ? random() % 400 : 0;  // microseconds

  RecordRing::Stages stages{
      .read = [&](std::uint64_t record, RecordSlot& slot) -> CryptoResult<Outcome> {
        // The slot's previous record must be done with by every consumer.
        if (record >= s.slots &&
            std::min(consumed[0].load(), consumed[1].load()) < record + 1 - s.slots) {
          overwrote_slot = true;
        }
        if (auto f = fault_at(record, Stage::Read); !f) return std::unexpected(f.error());
        if (record == s.records) return Outcome::None;
        slot.buffer.assign(8, 0);
        for (int i = 0; i < 8; ++i) slot.buffer[i] = static_cast<std::uint8_t>(record >> (8 * i));
        slot.length = record;
        return !s.input_ends_early && record + 1 == s.records ? Outcome::Last : Outcome::More;
      },
      .after_last = [&]() -> CryptoResult<void> {
        return fault_at(s.records - 1, Stage::AfterLast);
      },
      .transform = [&](std::uint64_t record, RecordSlot& slot) -> CryptoResult<void> {
        std::this_thread::sleep_for(std::chrono::microseconds(delays[record]));
        TAVRIX_TRY(fault_at(record, Stage::Cipher));
        for (auto& b : slot.buffer) b ^= 0xFF;
        return {};
      },
      .consumers = {},
  };
  for (std::size_t c = 0; c < 2; ++c) {
    stages.consumers.emplace_back(
        [&, c](std::uint64_t record, const RecordSlot& slot) -> CryptoResult<void> {
          std::uint64_t content = 0;
          for (int i = 7; i >= 0; --i) content = (content << 8) | (slot.buffer[i] ^ 0xFFU);
          EXPECT_EQ(content, record);
          EXPECT_EQ(slot.length, record);
          seen[c].push_back(record);
          if (c == 1) TAVRIX_TRY(fault_at(record, Stage::Consume));
          consumed[c].fetch_add(1);
          return {};
        });
  }

  RecordRing ring(s.slots, s.workers);
  auto result = ring.run(stages);

  std::optional<Fault> first;
  for (const Fault& f : s.faults) {
    if (!first || std::pair(f.record, f.stage) < std::pair(first->record, first->stage)) first = f;
  }
  // Records a reader working one record at a time would have handed to the consumers.
  std::uint64_t delivered = s.records;
  if (first) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "I/O error: " + fault_text(first->record, first->stage));
    delivered = first->stage < Stage::Consume ? first->record : first->record + 1;
  } else {
    EXPECT_TRUE(result) << result.error().message();
  }
  EXPECT_FALSE(overwrote_slot);
  // The second consumer fails as a writer does; the first one, like the hasher, may have run ahead
  // of it by then, but never past a record that was not read and transformed.
  const bool own_failure = first && first->stage == Stage::Consume;
  const std::uint64_t first_may_see = own_failure ? s.records : delivered;
  for (std::size_t c = 0; c < 2; ++c) {
    // A prefix, in order, each record once.
    for (std::size_t i = 0; i < seen[c].size(); ++i) ASSERT_EQ(seen[c][i], i);
    if (c == 0 && own_failure) {
      EXPECT_GE(seen[c].size(), delivered);
      EXPECT_LE(seen[c].size(), first_may_see);
    } else {
      EXPECT_EQ(seen[c].size(), delivered) << "consumer " << c;
    }
  }
}

TEST(RecordRing, ChosenCases) {
  constexpr bool kEndsEarly = true;
  const Scenario cases[] = {
      {1, false, 1, 1, {}, 0},
      {40, false, 4, 12, {}, 1},
      {40, false, 1, 6, {}, 2},
      // More workers than slots: never more records in flight than slots.
      {30, false, 4, 2, {}, 3},
      {10, kEndsEarly, 2, 4, {}, 0},
      {0, kEndsEarly, 2, 4, {}, 0},
      // A slow early record's failure outranks failures the other stages meet first.
      {20,
       false,
       4,
       12,
       {{2, Stage::Cipher}, {9, Stage::Read}, {6, Stage::Cipher}, {4, Stage::Consume}},
       4},
      {20, false, 4, 12, {{5, Stage::Consume}, {5, Stage::AfterLast}, {19, Stage::AfterLast}}, 5},
      {8, false, 3, 8, {{7, Stage::AfterLast}}, 6},
      {8, false, 3, 8, {{0, Stage::Read}}, 7},
      {8, false, 3, 8, {{7, Stage::Cipher}, {7, Stage::Consume}}, 8},
      {8, false, 1, 3, {{3, Stage::Consume}, {4, Stage::Read}}, 9},
  };
  for (const Scenario& s : cases) run_and_check(s);
}

TEST(RecordRing, RandomCasesAgreeWithARecordByRecordReader) {
  std::mt19937 random(20240501);
  for (unsigned seed = 0; seed < 150; ++seed) {
    Scenario s{1 + random() % 24,
               random() % 8 == 0,
               1 + static_cast<unsigned>(random() % 4),
               1 + random() % 12,
               {},
               seed};
    const auto fault_count = random() % 4;
    for (unsigned i = 0; i < fault_count; ++i) {
      const auto stage = static_cast<Stage>(random() % 4);
      // Only the last record has an after-last step, and only when the input marks it.
      if (stage == Stage::AfterLast && s.input_ends_early) continue;
      const std::uint64_t record = stage == Stage::AfterLast ? s.records - 1 : random() % s.records;
      s.faults.push_back({record, stage});
    }
    run_and_check(s);
    if (HasFatalFailure()) return;
  }
}

TEST(RecordRing, CipherThreadsFollowTheCores) {
  const struct {
    unsigned cores;
    unsigned threads;
  } cases[] = {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {8, 2}, {12, 3}, {16, 4}, {64, kMaxCipherThreads}};
  for (const auto& c : cases) EXPECT_EQ(cipher_threads_for_cores(c.cores), c.threads) << c.cores;

  force_cipher_threads(1);
  EXPECT_EQ(cipher_threads(), 1U);
  EXPECT_EQ(cipher_threads_for(std::uint64_t{1} << 30, 1 << 20), 1U);
  force_cipher_threads(3);
  EXPECT_EQ(cipher_threads_for(std::uint64_t{1} << 30, 1 << 20), 3U);
  // No more threads than records.
  EXPECT_EQ(cipher_threads_for(1, 1 << 20), 1U);
  EXPECT_EQ(cipher_threads_for((1 << 20) + 1, 1 << 20), 2U);
  force_cipher_threads(0);
  EXPECT_GE(cipher_threads(), 1U);
}

}  // namespace
}  // namespace tavrix::brain::detail
