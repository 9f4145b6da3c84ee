/*
 * Keeps a program's file open and starts it as a process that is no child of the caller.
 * start_detached forks an intermediate child, which opens a new session, forks the program's
 * process and exits at once. Two close-on-exec pipes bring the answers back: one the program's
 * process id, the other an errno when a checked step failed. The error pipe ends without data once
 * exec has taken place, so the parent has to close its own write ends before it reads.
 */
#include "platform/detached_start.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tally_agent::platform {
namespace {

// Inside the forked children only async-signal-safe calls are made: this process may have
// other threads, whose locks a child must never wait on.
bool write_fully(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Bytes read until `size` or the end of the pipe.
std::size_t read_fully(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, p + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    // An end of file leaves the count short, which is how the caller tells "nothing was sent" from
    // a whole value.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Sends the errno to the waiting parent and leaves through _exit, so that no exit handler runs and
// no stdio buffer copied from the parent is flushed a second time.
[[noreturn]] void fail_child(int err_fd, int error) {
  write_fully(err_fd, &error, sizeof error);
  ::_exit(127);
}

// The program's process: streams on /dev/null, the program's file on descriptor 3 (kept open
// across exec so an interpreter can read a script through /dev/fd/3), the failure pipe on 4
// (closed by a successful exec), nothing else.
[[noreturn]] void exec_child(int program_fd, int err_w, const char* cwd, char* const* argv) {
  // Both descriptors are first copied to 10 or above: either might already be one of 0 to 4, and
  // the dup2 calls below would then overwrite it before it was used.
  const int program = ::fcntl(program_fd, F_DUPFD, 10);
  const int err = ::fcntl(err_w, F_DUPFD_CLOEXEC, 10);
  if (program < 0 || err < 0) fail_child(err_w, errno);
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd < 0) fail_child(err, errno);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::dup2(null_fd, fd) < 0) fail_child(err, errno);
  }
  // dup2 clears close-on-exec on the new descriptor. That is wanted for 3, but 4 needs the flag
  // set again, or the parent would wait for an end of file until the program itself exits.
  if (::dup2(program, 3) < 0 || ::dup2(err, 4) < 0 || ::fcntl(4, F_SETFD, FD_CLOEXEC) < 0) fail_child(err, errno);
  ::close_range(5, ~0U, 0);
  // Start clean: no blocked signal and no inherited "ignore" disposition.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  if (::chdir(cwd) != 0) fail_child(4, errno);
  ::fexecve(3, argv, environ);
  // Reached only when fexecve failed, as a successful one does not return.
  fail_child(4, errno);
}

}  // namespace

std::optional<ExecutableFile> ExecutableFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // The type is asked of the open handle and not of the path, so the answer concerns the very file
  // that will be read and run.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  return ExecutableFile(fd, path);
}

// The moved-from object is left with -1, so that just one destructor closes the descriptor.
ExecutableFile::ExecutableFile(ExecutableFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

ExecutableFile& ExecutableFile::operator=(ExecutableFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

ExecutableFile::~ExecutableFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool ExecutableFile::read_all(const std::function<void(std::string_view)>& sink, std::size_t block_bytes) const {
  if (fd_ < 0 || block_bytes == 0) return false;
  std::string block(block_bytes, '\0');
  off_t offset = 0;
  for (;;) {
    // pread takes its own offset and leaves the shared file position alone, so each call starts at
    // byte 0 and a later exec of the same handle is not affected.
    const ssize_t n = ::pread(fd_, block.data(), block.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    sink(std::string_view(block.data(), static_cast<std::size_t>(n)));
    offset += n;
  }
}

bool ExecutableFile::make_owner_executable() const { return fd_ >= 0 && ::fchmod(fd_, S_IRWXU) == 0; }

DetachedStart start_detached(const ExecutableFile& file, const std::vector<std::string>& argv,
                             const std::filesystem::path& working_dir) {
  if (file.fd() < 0 || argv.empty()) return {std::nullopt, "nothing to start"};
  // Everything the children use is made before the fork.
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  // The pointers lead into the strings of `args`, which must not be changed or destroyed before
  // the fork.
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  const std::string cwd = working_dir.string();

  int pid_pipe[2];
  int err_pipe[2];
  if (::pipe2(pid_pipe, O_CLOEXEC) != 0) return {std::nullopt, std::strerror(errno)};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(pid_pipe[0]);
    ::close(pid_pipe[1]);
    return {std::nullopt, std::strerror(e)};
  }
  const pid_t first = ::fork();
  if (first == 0) {
    ::close(pid_pipe[0]);
    ::close(err_pipe[0]);
    if (::setsid() < 0) fail_child(err_pipe[1], errno);
    const pid_t second = ::fork();
    if (second < 0) fail_child(err_pipe[1], errno);
    if (second == 0) exec_child(file.fd(), err_pipe[1], cwd.c_str(), cargs.data());
    // The id fits easily in the pipe's buffer, so this child can write it and exit although the
    // parent reads only after waitpid.
    write_fully(pid_pipe[1], &second, sizeof second);
    ::_exit(0);
  }
  // Saved before the closes below, which may change errno.
  const int fork_errno = errno;
  ::close(pid_pipe[1]);
  ::close(err_pipe[1]);
  if (first < 0) {
    ::close(pid_pipe[0]);
    ::close(err_pipe[0]);
    return {std::nullopt, std::strerror(fork_errno)};
  }
  int status = 0;
  // Reaps the intermediate child, the only direct child made here; the program's process has by
  // then lost its parent and is adopted by the system.
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t started = 0;
  const bool have_pid = read_fully(pid_pipe[0], &started, sizeof started) == sizeof started;
  int child_errno = 0;
  // Blocks until the program's process has either run exec or reported an errno. A failure there
  // outweighs the process id, which may have arrived already.
  const bool failed = read_fully(err_pipe[0], &child_errno, sizeof child_errno) == sizeof child_errno;
  ::close(pid_pipe[0]);
  ::close(err_pipe[0]);
  if (failed) return {std::nullopt, std::strerror(child_errno)};
  if (!have_pid || started <= 0) return {std::nullopt, "the start could not be confirmed"};
  return {static_cast<int>(started), ""};
}

}  // namespace tally_agent::platform
