#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "main_thread_queue.hpp"
#include "tavrix/base/files.hpp"

namespace tavrix::desktop {

// A second start on the data folder a running tavrix-desktop uses brings that program's window to
// the front, as a desktop application does, instead of showing nothing. The running program
// listens on an abstract Unix socket named after its data folder and answers processes of its own
// user only; the second start believes only the process that holds the data folder.
//
// The exchange: one request line, "present" or "present " followed by the launcher's startup
// notification id (printable ASCII without blanks), at most kMaxPresentRequestBytes with its
// line feed; one answer line, "presented", once the window was presented.

inline constexpr std::size_t kMaxStartupIdBytes = 200;
inline constexpr std::size_t kMaxPresentRequestBytes = 256;

// The socket's name in the abstract namespace (after its leading NUL) for `data_dir`: the same
// for every spelling of one folder that resolves to the same place. Touches no file.
std::string present_socket_name(const std::filesystem::path& data_dir);

// The request line, with its line feed, for `startup_id` (left out when it is empty or not a
// valid id).
std::string present_request(std::string_view startup_id);

// Reads a request line (without its line feed): the startup id it carries, empty when none; or
// nothing when the line is not a request. Pure; any thread.
std::optional<std::string> read_present_request(std::string_view line);

// The running program's side. Owns one thread that takes one connection at a time: it reads the
// request within a second, has `present` run on the main thread (through `queue`) and answers
// once it ran, waiting at most two seconds for the main loop.
class PresentRequests {
 public:
  using Present = std::function<void(const std::string& startup_id)>;

  // Listens for `data_dir`. Null when another program listens for that folder already or the
  // socket cannot be made (a second start then shows its own message). Any thread.
  static std::unique_ptr<PresentRequests> listen(const std::filesystem::path& data_dir,
                                                 std::shared_ptr<MainThreadQueue> queue,
                                                 Present present);
  PresentRequests(const PresentRequests&) = delete;
  PresentRequests& operator=(const PresentRequests&) = delete;
  // Stops listening and waits for the thread (at most the time one request may take).
  ~PresentRequests();

 private:
  PresentRequests(base::UniqueFd socket, base::UniqueFd wake,
                  std::shared_ptr<MainThreadQueue> queue, Present present);
  void serve();
  void answer(int connection);

  base::UniqueFd socket_;
  base::UniqueFd wake_;  // an eventfd: readable once the object goes
  std::shared_ptr<MainThreadQueue> queue_;
  Present present_;
  std::thread thread_;
};

// The second start's side: asks the running program, which must be process `holder` of this
// user, to present its window for `startup_id`. True once it answered that it did, within
// `limit`. Blocks up to `limit`; any thread.
bool ask_running_program_to_present(const std::filesystem::path& data_dir, pid_t holder,
                                    std::string_view startup_id, std::chrono::milliseconds limit);

}  // namespace tavrix::desktop
