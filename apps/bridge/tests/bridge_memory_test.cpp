// The bridge when memory runs out while it decodes a call's body: the client is told to come back
// (503), never that its body was wrong, and a later try of the same body runs. This program's
// allocator refuses large blocks while a test asks it to (it replaces the global operator new).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>

#include "bridge_client.hpp"
#include "bridge_server.hpp"
#include "rpc_request.hpp"

namespace {

// Blocks of at least this many bytes are refused (no limit unless a test sets one).
std::atomic<std::size_t> refuse_from{std::numeric_limits<std::size_t>::max()};

void* allocate(std::size_t size) {
  if (size >= refuse_from.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
  if (size >= refuse_from.load(std::memory_order_relaxed)) throw std::bad_alloc();
  const auto alignment = static_cast<std::size_t>(align);
  const std::size_t rounded = ((size == 0 ? 1 : size) + alignment - 1) / alignment * alignment;
  if (void* block = std::aligned_alloc(alignment, rounded)) return block;
  throw std::bad_alloc();
}

template <typename Allocate>
void* allocate_or_null(Allocate allocate_block) noexcept {
  try {
    return allocate_block();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

// Every form of the global allocation functions, so that no block is allocated by one allocator
// and freed by another.
// The analyser takes operator delete for a release of its own, and the free in it for a second.
// NOLINTBEGIN(misc-new-delete-overloads,cppcoreguidelines-no-malloc,clang-analyzer-cplusplus.NewDelete)
void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
  return allocate_or_null([&] { return allocate(size); });
}
void* operator new[](std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
  return allocate_or_null([&] { return allocate(size); });
}
void* operator new(std::size_t size, std::align_val_t align) {
  return allocate_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return allocate_aligned(size, align);
}
void* operator new(std::size_t size, std::align_val_t align,
                   const std::nothrow_t& /*tag*/) noexcept {
  return allocate_or_null([&] { return allocate_aligned(size, align); });
}
void* operator new[](std::size_t size, std::align_val_t align,
                     const std::nothrow_t& /*tag*/) noexcept {
  return allocate_or_null([&] { return allocate_aligned(size, align); });
}
void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete[](void* block) noexcept {
  std::free(block);
}
void operator delete(void* block, std::size_t /*size*/) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::size_t /*size*/) noexcept {
  std::free(block);
}
void operator delete(void* block, const std::nothrow_t& /*tag*/) noexcept {
  std::free(block);
}
void operator delete[](void* block, const std::nothrow_t& /*tag*/) noexcept {
  std::free(block);
}
void operator delete(void* block, std::align_val_t /*align*/) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::align_val_t /*align*/) noexcept {
  std::free(block);
}
void operator delete(void* block, std::size_t /*size*/, std::align_val_t /*align*/) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::size_t /*size*/, std::align_val_t /*align*/) noexcept {
  std::free(block);
}
void operator delete(void* block, std::align_val_t /*align*/,
                     const std::nothrow_t& /*tag*/) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::align_val_t /*align*/,
                       const std::nothrow_t& /*tag*/) noexcept {
  std::free(block);
}
// NOLINTEND(misc-new-delete-overloads,cppcoreguidelines-no-malloc,clang-analyzer-cplusplus.NewDelete)

namespace tavrix::bridge {
namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

class CountingRunner final : public desktop::CommandRunner {
 public:
  desktop::CommandAnswer run(desktop::Command /*command*/, const desktop::CommandArgs& /*args*/,
                             desktop::EventSink& /*events*/) override {
    ++runs;
    return std::string("[]");
  }
  std::atomic<int> runs = 0;
};

TEST(BridgeMemoryTest, MemoryRunningOutWhileABodyIsDecodedAnswers503AndRunsNothing) {
  auto runner = std::make_shared<CountingRunner>();
  desktop::CommandDispatcher dispatcher(runner);
  BridgeOptions options;
  options.token = std::string(kToken);
  auto server = BridgeServer::start(dispatcher, std::move(options));
  ASSERT_TRUE(server) << server.error().message();
  const std::uint16_t port = (*server)->port();

  // A call of about 1 MiB with one long text in it: the body itself fits below the allocator's
  // limit, but the reader's buffer for the text grows past it (it doubles as it fills).
  constexpr std::size_t kText = (15U << 16U) + 100U;
  const std::string body =
      R"({"cmd":"list_tasks","args":{},"pad":")" + std::string(kText, 'x') + R"("})";
  const std::string request = testing::rpc_request(port, body, testing::bearer(kToken));

  refuse_from = 3 * body.size() / 2;
  const auto refused = testing::http_exchange(port, request);
  refuse_from = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(refused.body, R"({"error":")" + std::string(desktop::kCallOutOfMemory) + R"("})");
  EXPECT_EQ(runner->runs, 0);

  // The body was fine: with memory to spare, it runs.
  const auto answered = testing::http_exchange(port, request);
  EXPECT_EQ(answered.status, 200) << answered.body;
  EXPECT_EQ(runner->runs, 1);
  (*server)->stop();
}

}  // namespace
}  // namespace tavrix::bridge
