/*
 * Lists threads, reads their names, formats text and maps addresses to files with system calls and
 * fixed or caller-owned buffers, without heap or locks. Writer's number and time methods all go
 * through text(), which collects bytes until the buffer is full, flushed or destroyed. MapsView
 * needs load before find, and the path find returns points into the loaded storage without its own
 * terminator.
 */
#include "platform/signal_safe_posix.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace tally_agent::platform::signal_safe {
namespace {

// The record getdents64 fills (the C library's struct dirent64 is not guaranteed to match).
struct KernelDirent64 {
  unsigned long long d_ino;
  long long d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  // The name runs on past this one byte up to its NUL, so d_reclen, not sizeof, gives the step to
  // the next record.
  char d_name[1];
};

// Returns the length and writes no NUL. Digits are produced last first and then reversed: -120
// collects 0, 2, 1 and comes out as "-120".
int decimal_text(long long value, char* out) {
  char digits[24];
  int n = 0;
  const bool negative = value < 0;
  // Negating as unsigned keeps the smallest long long defined, since its magnitude does not fit
  // the signed type.
  unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  int len = 0;
  if (negative) out[len++] = '-';
  while (n > 0) out[len++] = digits[--n];
  return len;
}

// Moves `p` past the digits and stops at the first other character; false when there was no digit.
// "7f-" gives 7 * 16 + 15 = 127 and leaves `p` on the dash.
bool parse_hex(const char*& p, const char* end, std::uintptr_t& value) {
  const char* start = p;
  value = 0;
  while (p < end) {
    const char c = *p;
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    value = value * 16 + static_cast<std::uintptr_t>(digit);
    ++p;
  }
  return p != start;
}

const char* skip_field(const char* p, const char* end) {
  while (p < end && *p != ' ' && *p != '\n') ++p;
  while (p < end && *p == ' ') ++p;
  return p;
}

}  // namespace

pid_t thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

int list_thread_ids(pid_t* out, int max) {
  const int fd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  // Aligned because the records are read in place through a struct with 64-bit members.
  alignas(8) char buf[4096];
  int count = 0;
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n <= 0) break;
    for (long pos = 0; pos < n;) {
      const auto* entry = reinterpret_cast<const KernelDirent64*>(buf + pos);
      long long tid = 0;
      const char* name = entry->d_name;
      // The entries "." and ".." fail the digit test and are left out.
      bool digits = *name != '\0';
      for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
          digits = false;
          break;
        }
        tid = tid * 10 + (*c - '0');
      }
      if (digits && count < max) out[count++] = static_cast<pid_t>(tid);
      pos += entry->d_reclen;
    }
  }
  ::close(fd);
  return count;
}

void thread_os_name(pid_t tid, char* out, std::size_t capacity) {
  if (capacity == 0) return;
  char path[64] = "/proc/self/task/";
  std::size_t len = std::strlen(path);
  len += static_cast<std::size_t>(decimal_text(tid, path + len));
  // Six bytes, so the literal's NUL comes along and ends the path.
  std::memcpy(path + len, "/comm", 6);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  long n = -1;
  if (fd >= 0) {
    n = ::read(fd, out, capacity - 1);
    ::close(fd);
  }
  if (n <= 0) {
    out[0] = '?';
    // With a capacity of 1 this overwrites the '?', leaving an empty string within bounds.
    out[capacity > 1 ? 1 : 0] = '\0';
    return;
  }
  while (n > 0 && (out[n - 1] == '\n' || out[n - 1] == '\0')) --n;
  out[n] = '\0';
}

long long monotonic_ns() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

void sleep_ms(int ms) {
  struct timespec ts {};
  ts.tv_sec = ms / 1000;
  // The part below a second goes here: 1500 ms becomes 1 s and 500,000,000 ns.
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1'000'000L;
  ::nanosleep(&ts, nullptr);
}

Writer& Writer::text(const char* s) { return text(s, std::strlen(s)); }

Writer& Writer::text(const char* s, std::size_t n) {
  while (n > 0) {
    // flush empties the buffer even when writing fails, so there is room afterwards and the loop
    // always advances.
    if (used_ == sizeof buf_) flush();
    const std::size_t room = sizeof buf_ - used_;
    const std::size_t take = n < room ? n : room;
    std::memcpy(buf_ + used_, s, take);
    used_ += take;
    s += take;
    n -= take;
  }
  return *this;
}

Writer& Writer::decimal(long long value) {
  char digits[24];
  return text(digits, static_cast<std::size_t>(decimal_text(value, digits)));
}

Writer& Writer::hex(std::uintptr_t value) {
  // Room for "0x" and two digits for each byte; text() takes a length, so no NUL is needed.
  char digits[2 + 2 * sizeof(std::uintptr_t)];
  int n = 0;
  char reversed[2 * sizeof(std::uintptr_t)];
  do {
    const int d = static_cast<int>(value & 0xF);
    reversed[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    value >>= 4;
  } while (value != 0);
  int len = 0;
  digits[len++] = '0';
  digits[len++] = 'x';
  while (n > 0) digits[len++] = reversed[--n];
  return text(digits, static_cast<std::size_t>(len));
}

Writer& Writer::utc_time(long long epoch_seconds) {
  // Days to civil date (proleptic Gregorian), as in H. Hinnant's date algorithms.
  long long days = epoch_seconds / 86400;
  long long secs = epoch_seconds % 86400;
  // Division truncates towards zero, so times before 1970 leave a negative remainder: -1 gives day
  // 0 and -1 s, corrected to day -1 and 86399 s, which is 23:59:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Moves day 0 from 1970-01-01 to 0000-03-01. Years that start in March have the leap day at
  // their end, which keeps the month arithmetic regular.
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long doe = days - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 10 and 11 are January and February of the next civil year.
  // Unix day 0 gives yoe 369, era 4, doy 306 and mp 10: January 1, with year 369 + 1600 + 1 =
  // 1970.
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  auto two = [this](long long v) {
    const char d[2] = {static_cast<char>('0' + (v / 10) % 10), static_cast<char>('0' + v % 10)};
    text(d, 2);
  };
  decimal(year).text("-");
  two(month);
  text("-");
  two(day);
  text("T");
  two(secs / 3600);
  text(":");
  two((secs / 60) % 60);
  text(":");
  two(secs % 60);
  return text("Z");
}

void Writer::flush() {
  std::size_t done = 0;
  while (done < used_) {
    const ssize_t n = ::write(fd_, buf_ + done, used_ - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Whatever a failed write left is dropped, so a broken descriptor cannot block later text.
  used_ = 0;
}

void MapsView::load(char* storage, std::size_t capacity) {
  text_ = storage;
  len_ = 0;
  if (capacity == 0) return;
  storage[0] = '\0';
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  // One read may return only part of the list, so reading goes on until the end or until just the
  // terminator's byte is free.
  while (len_ + 1 < capacity) {
    const ssize_t n = ::read(fd, storage + len_, capacity - 1 - len_);
    if (n <= 0) break;
    len_ += static_cast<std::size_t>(n);
  }
  ::close(fd);
  storage[len_] = '\0';
}

bool MapsView::find(std::uintptr_t address, const char** path, std::size_t* path_len, std::uintptr_t* offset) const {
  const char* p = text_;
  const char* end = text_ + len_;
  while (p != nullptr && p < end) {
    const char* line_end = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    // A copy cut short may lack the final newline; its last line then ends with the text.
    if (line_end == nullptr) line_end = end;
    const char* q = p;
    std::uintptr_t start = 0;
    std::uintptr_t stop = 0;
    std::uintptr_t file_offset = 0;
    // The end address is exclusive, and `q` steps over the dash only once it has been seen.
    if (parse_hex(q, line_end, start) && q < line_end && *q == '-' && parse_hex(++q, line_end, stop) &&
        address >= start && address < stop) {
      q = skip_field(q, line_end);   // past the end address and blanks to the permissions
      q = skip_field(q, line_end);   // to the offset
      // The mapping's own file offset is added to the distance from its start: address 0x1010 in a
      // mapping at 0x1000 with offset 0x200 gives 0x210.
      parse_hex(q, line_end, file_offset);
      q = skip_field(q, line_end);   // to the device
      q = skip_field(q, line_end);   // to the inode
      q = skip_field(q, line_end);   // to the path (or the line's end)
      *path = q;
      *path_len = static_cast<std::size_t>(line_end - q);
      *offset = address - start + file_offset;
      return true;
    }
    p = line_end + 1;
  }
  return false;
}

}  // namespace tally_agent::platform::signal_safe
