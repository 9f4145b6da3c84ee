/*
 * Starts programs through a double fork and learns over a pipe whether exec worked. Opening a URL
 * builds a list of candidate commands and tries them in order until one starts; opening a file
 * goes straight to xdg-open. Success means only that the program was executed: what it does
 * afterwards, or its exit code, is not seen here.
 */
#include "platform/desktop_launch.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace tally_agent::platform {

namespace {

// Quotes have no special meaning, so a program path with a blank in it falls into two words.
std::vector<std::string> split_blanks(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// In the grandchild: every descriptor above the standard three is closed before exec, except
// the pipe that reports an exec failure (close-on-exec).
void close_inherited(int keep) {
  struct rlimit limit {};
  int top = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 65536) {
    top = static_cast<int>(limit.rlim_cur);
  }
  for (int fd = 3; fd < top; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

}  // namespace

std::optional<std::string> start_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return std::string("no program to start");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // Close-on-exec makes the pipe tell the outcome: a successful exec closes the write end and the
  // parent reads end of file, while a failed one sends its errno.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::string("fork: ") + std::strerror(err);
  }
  if (child == 0) {
    ::close(report[0]);
    ::setsid();
    // The second fork leaves a grandchild that leads no session, so it cannot gain a controlling
    // terminal. The child exits at once, and the orphan is reaped by the system and not by this
    // process.
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 127 : 0);
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      // If the standard streams were closed, open may itself return 0, 1 or 2, and that descriptor
      // must stay.
      if (null_fd > 2) ::close(null_fd);
    }
    close_inherited(report[1]);
    ::execvp(args[0], args.data());
    const int err = errno;
    [[maybe_unused]] ssize_t n = ::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  // This wait is short, as the child ends right after its fork. The parent's write end is already
  // closed, without which the read below would never meet end of file.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) return argv[0] + ": " + std::strerror(exec_errno);
  // Covers a failed second fork (status 127), where nobody wrote to the pipe.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return argv[0] + ": could not be started";
  return std::nullopt;
}

std::vector<std::vector<std::string>> browser_commands(const std::string& url) {
  std::vector<std::vector<std::string>> out;
  if (const char* browser = std::getenv("BROWSER"); browser != nullptr) {
    std::string list(browser);
    std::size_t start = 0;
    while (start <= list.size()) {
      // Without a further colon, find gives npos and min turns it into the list's end. For the URL
      // U, "foo %s:bar" yields foo U, bar U and xdg-open U; empty entries yield nothing.
      const std::size_t end = std::min(list.find(':', start), list.size());
      std::vector<std::string> words = split_blanks(list.substr(start, end - start));
      if (!words.empty()) {
        bool placed = false;
        for (auto& w : words) {
          if (const auto at = w.find("%s"); at != std::string::npos) {
            // The URL goes in after the split, so it stays within one argument even with blanks in
            // it.
            w.replace(at, 2, url);
            placed = true;
          }
        }
        if (!placed) words.push_back(url);
        out.push_back(std::move(words));
      }
      start = end + 1;
    }
  }
  out.push_back({"xdg-open", url});
  return out;
}

std::optional<std::string> open_in_browser(const std::string& url) {
  if (url.empty() || url.front() == '-') return std::string("refused to open an address that reads as an option");
  std::optional<std::string> last;
  for (const auto& command : browser_commands(url)) {
    last = start_detached(command);
    if (!last) return std::nullopt;
  }
  return last;
}

std::optional<std::string> open_with_desktop(const std::filesystem::path& file) {
  std::string path = file.string();
  // A file named -x becomes ./-x, so xdg-open does not take it for an option.
  if (!path.empty() && path.front() == '-') path = "./" + path;
  return start_detached({"xdg-open", path});
}

}  // namespace tally_agent::platform
