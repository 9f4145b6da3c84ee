/*
 * Builds two shell scripts that play an installer, and reads back what the first one leaves on
 * disk. That script and the test meet only through files: it writes args.txt, cwd.txt and pid.txt
 * in that order, waits for the named process, then writes `finished`. The readers poll for those
 * files. The second script leaves runs.txt and a changed program folder instead, so the two wait
 * functions do not apply to it.
 */
#include "support/fake_installer.hpp"

#include <fstream>
#include <sstream>
#include <thread>

namespace tally_agent::testing {

namespace fs = std::filesystem;

// A switch such as /WEXELWAITPID=412 sets the wait to pid 412; without one the script finishes at
// once. The wait is at most 600 sleeps of 0.05 s, about 30 s. `kill -0` still succeeds on a
// zombie, so a test that is the parent of the waited-for process must reap it for the script to go
// on sooner.
std::string fake_installer_script(const fs::path& record_dir) {
  const std::string dir = record_dir.string();
  // The record is written under temporary names and renamed, so a reader sees it whole.
  return "#!/bin/sh\n"
         "rec='" + dir + "'\n"
         "mkdir -p \"$rec\"\n"
         ": > \"$rec/args.tmp\"\n"
         "wait_pid=\n"
         "for a in \"$@\"; do\n"
         "  printf '%s\\n' \"$a\" >> \"$rec/args.tmp\"\n"
         "  case \"$a\" in /WEXELWAITPID=*) wait_pid=${a#/WEXELWAITPID=} ;; esac\n"
         "done\n"
         "mv \"$rec/args.tmp\" \"$rec/args.txt\"\n"
         "pwd > \"$rec/cwd.tmp\" && mv \"$rec/cwd.tmp\" \"$rec/cwd.txt\"\n"
         "echo $$ > \"$rec/pid.tmp\" && mv \"$rec/pid.tmp\" \"$rec/pid.txt\"\n"
         "n=0\n"
         "while [ -n \"$wait_pid\" ] && kill -0 \"$wait_pid\" 2>/dev/null && [ $n -lt 600 ]; do\n"
         "  sleep 0.05; n=$((n+1))\n"
         "done\n"
         "echo done > \"$rec/finished\"\n";
}

std::string fake_program_installer_script(const FakeProgramInstall& install) {
  const auto quoted = [](const fs::path& p) { return "'" + p.string() + "'"; };
  // The steps depend on their order: program files are replaced after the wait, the saved copy is
  // renamed into place once complete, and its hash is taken from that copy. In /proc/412/stat the
  // text after ")" starts with " Z" for a zombie, which ends the wait although `kill -0` still
  // succeeds. The last line starts the program even when nothing was replaced, in a session of its
  // own and with no stream shared with the script.
  return "#!/bin/sh\n"
         "rec=" + quoted(install.record_dir) + "\n"
         "payload=" + quoted(install.payload_dir) + "\n"
         "prog=" + quoted(install.program_dir) + "\n"
         "data=" + quoted(install.data_dir) + "\n"
         "ver='" + install.version + "'\n"
         "mkdir -p \"$rec\"\n"
         "echo \"$*\" >> \"$rec/runs.txt\"\n"
         "wait_pid=\n"
         "for a in \"$@\"; do\n"
         "  case \"$a\" in /WEXELWAITPID=*) wait_pid=${a#/WEXELWAITPID=} ;; esac\n"
         "done\n"
         "n=0\n"
         "while [ -n \"$wait_pid\" ] && kill -0 \"$wait_pid\" 2>/dev/null && [ $n -lt 600 ]; do\n"
         "  case \"$(cut -d')' -f2 /proc/$wait_pid/stat 2>/dev/null)\" in ' Z'*) break ;; esac\n"
         "  sleep 0.05; n=$((n+1))\n"
         "done\n" +
         (install.replace ? "find \"$prog\" -mindepth 1 -delete\n"
                            "cp -R \"$payload\"/. \"$prog\"/\n"
                          : "") +
         "mkdir -p \"$data/installers\"\n"
         "cp \"$0\" \"$data/installers/VedivUvavevizaSetup-$ver.exe.tmp\"\n"
         "mv \"$data/installers/VedivUvavevizaSetup-$ver.exe.tmp\" \"$data/installers/VedivUvavevizaSetup-$ver.exe\"\n"
         "sha256sum < \"$data/installers/VedivUvavevizaSetup-$ver.exe\" | cut -d' ' -f1 > "
         "\"$data/installers/VedivUvavevizaSetup-$ver.sha256\"\n"
         "setsid \"$prog/wexel_connector_tray\" </dev/null >/dev/null 2>&1 &\n";
}

namespace {

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The file is looked for before the clock, so even a zero timeout finds one that is already there.
// A lookup error counts as not there yet.
bool wait_for(const fs::path& path, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::error_code ec;
  while (!fs::exists(path, ec)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

std::optional<FakeInstallerRecord> wait_for_fake_installer(const fs::path& record_dir, std::chrono::milliseconds timeout) {
  // pid.txt is renamed into place last, so once it exists the other two are complete as well.
  if (!wait_for(record_dir / "pid.txt", timeout)) return std::nullopt;
  FakeInstallerRecord record;
  const auto args = read_whole(record_dir / "args.txt");
  const auto pid = read_whole(record_dir / "pid.txt");
  const auto cwd = read_whole(record_dir / "cwd.txt");
  if (!args || !pid || !cwd) return std::nullopt;
  std::istringstream lines(*args);
  // An argument that contains a newline would come back as two entries.
  for (std::string line; std::getline(lines, line);) record.args.push_back(line);
  // The number ends at the newline that `echo` adds: "412\n" gives 412.
  record.pid = std::stoi(*pid);
  record.working_dir = cwd->substr(0, cwd->find('\n'));
  return record;
}

bool wait_for_fake_installer_finished(const fs::path& record_dir, std::chrono::milliseconds timeout) {
  return wait_for(record_dir / "finished", timeout);
}

}  // namespace tally_agent::testing
