#include "runtime/port_owners.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace tavrix::brain::detail {
namespace {

// The kernel's state number of a listening socket.
constexpr std::string_view kListen = "0A";

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = line.find(' ');
    out.push_back(line.substr(0, end));
    line = end == std::string_view::npos ? std::string_view() : line.substr(end);
  }
  return out;
}

template <typename Number>
bool read_number(std::string_view text, Number& value, int base) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size();
}

std::string read_all(const char* path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

std::set<std::uint64_t> parse_listening_inodes(std::string_view table, std::uint16_t port) {
  std::set<std::uint64_t> inodes;
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    const std::vector<std::string_view> fields = words(line);
    if (fields.size() < 10 || fields[3] != kListen) continue;
    const std::size_t colon = fields[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    std::uint16_t local_port = 0;
    std::uint64_t inode = 0;
    if (!read_number(fields[1].substr(colon + 1), local_port, 16) || local_port != port ||
        !read_number(fields[9], inode, 10) || inode == 0) {
      continue;
    }
    inodes.insert(inode);
  }
  return inodes;
}

std::set<std::uint64_t> listening_socket_inodes(std::uint16_t port) {
  std::set<std::uint64_t> inodes = parse_listening_inodes(read_all("/proc/net/tcp"), port);
  inodes.merge(parse_listening_inodes(read_all("/proc/net/tcp6"), port));
  return inodes;
}

std::set<std::uint64_t> socket_inodes_of(pid_t pid) {
  return socket_inodes_in("/proc/" + std::to_string(pid) + "/fd");
}

std::set<std::uint64_t> socket_inodes_in(const std::filesystem::path& fd_folder) {
  constexpr std::string_view kPrefix = "socket:[";
  std::set<std::uint64_t> inodes;
  std::error_code ec;
  std::filesystem::directory_iterator it(fd_folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (link_ec || !target.starts_with(kPrefix) || !target.ends_with(']')) continue;
    std::uint64_t inode = 0;
    const std::string_view digits =
        std::string_view(target).substr(kPrefix.size(), target.size() - kPrefix.size() - 1);
    if (read_number(digits, inode, 10)) inodes.insert(inode);
  }
  return inodes;
}

}  // namespace tavrix::brain::detail
