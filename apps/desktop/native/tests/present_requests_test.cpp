// A second start asks the running program to bring its window to the front: the request line,
// the socket's name for a data folder, and the exchange over a real socket with the answer given
// from the main loop.
#include "present_requests.hpp"

#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(PresentRequestsTest, RequestLinesCarryAValidStartupIdOrNone) {
  const std::string longest(kMaxStartupIdBytes, 'x');
  const struct {
    std::string line;
    std::optional<std::string> id;
  } cases[] = {
      {"present", ""},
      {"present launcher-12-host-prog-1_TIME4711", "launcher-12-host-prog-1_TIME4711"},
      {"present " + longest, longest},
      {"present " + longest + "x", std::nullopt},
      {"present ", std::nullopt},
      {"present  id", std::nullopt},
      {"present a b", std::nullopt},
      {"present id\r", std::nullopt},
      {"present \xc3\xa9t\xc3\xa9", std::nullopt},
      {"presentid", std::nullopt},
      {"PRESENT", std::nullopt},
      {"raise", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_present_request(c.line), c.id) << c.line;
    if (c.id) {
      EXPECT_EQ(present_request(*c.id), c.line + "\n");
    }
  }
  // What a second start sends for an id it cannot pass on.
  EXPECT_EQ(present_request("two words"), "present\n");
  EXPECT_EQ(present_request(""), "present\n");
}

TEST(PresentRequestsTest, OneFolderHasOneNameWhateverItsSpelling) {
  tavrix::testing::TempDir dir;
  fs::create_directories(dir / "data");
  fs::create_directory_symlink(dir / "data", dir / "link");
  const std::string name = present_socket_name(dir / "data");
  EXPECT_TRUE(name.starts_with("tavrix-desktop/")) << name;
  EXPECT_LT(name.size(), sizeof(sockaddr_un::sun_path));
  for (const fs::path& same : {dir / "data/", dir / "data/.", dir / "x/../data", dir / "link"}) {
    EXPECT_EQ(present_socket_name(same), name) << same;
  }
  const fs::path here = fs::current_path();
  fs::current_path(dir.path());
  EXPECT_EQ(present_socket_name("data"), name);
  fs::current_path(here);
  EXPECT_NE(present_socket_name(dir / "other"), name);
}

class PresentExchangeTest : public ::testing::Test {
 protected:
  // Asks from another thread while this one runs the main loop, as the program's does.
  bool ask(pid_t holder, const std::string& startup_id = "") {
    auto asked = std::async(std::launch::async, [&] {
      return ask_running_program_to_present(dir_ / "data", holder, startup_id, 5s);
    });
    while (asked.wait_for(0s) != std::future_status::ready)
      g_main_context_iteration(nullptr, FALSE);
    return asked.get();
  }
  std::unique_ptr<PresentRequests> listen() {
    return PresentRequests::listen(dir_ / "data", queue_,
                                   [this](const std::string& id) { presented_.push_back(id); });
  }

  tavrix::testing::TempDir dir_;
  std::shared_ptr<MainThreadQueue> queue_ = MainThreadQueue::create();
  std::vector<std::string> presented_;
};

TEST_F(PresentExchangeTest, TheRunningProgramPresentsOnceForEachRequestOfTheHolder) {
  auto requests = listen();
  ASSERT_NE(requests, nullptr);
  EXPECT_EQ(listen(), nullptr) << "a second listener for the same folder";

  EXPECT_TRUE(ask(::getpid(), "launcher-1_TIME99"));
  EXPECT_TRUE(ask(::getpid(), "not valid"));
  EXPECT_EQ(presented_, (std::vector<std::string>{"launcher-1_TIME99", ""}));

  // Another process holds the folder: the listener is not believed, nothing is asked.
  EXPECT_FALSE(ask(::getppid()));
  EXPECT_EQ(presented_.size(), 2U);

  // A peer that connects and says nothing, or something else, is dropped; the next is answered.
  for (const std::string& junk : {std::string(), std::string("raise\n"), std::string(1000, 'p')}) {
    const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = present_socket_name(dir_ / "data");
    name.copy(address.sun_path + 1, name.size());
    ASSERT_EQ(::connect(silent, reinterpret_cast<const sockaddr*>(&address),
                        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    (void)::send(silent, junk.data(), junk.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(ask(::getpid())) << junk.size();
    ::close(silent);
  }
  EXPECT_EQ(presented_.size(), 5U);

  // Gone: a later start shows its own message.
  requests.reset();
  EXPECT_FALSE(ask(::getpid()));
  EXPECT_EQ(presented_.size(), 5U);
}

}  // namespace
}  // namespace tavrix::desktop
