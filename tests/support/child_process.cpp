/*
 * Starts a test's program with fork and execve, giving it /dev/null as input, a chosen working
 * folder and exactly the given environment, with its output and errors written to two files in the
 * output folder. The parent keeps the pid. wait polls waitpid without blocking until the child
 * ends or the timeout passes, then caches the status; running and the destructor rely on that
 * cache, so a child is reaped only once. The destructor kills and reaps a child that has not been
 * seen to end. cpu_time_of reads a process's user and system time from /proc.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace korvex::testing {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Turns a raw waitpid status into a shell-style code: the exit code, or 128 plus the signal
// number, so SIGKILL (9) gives 137; any other state gives -1.
int status_of(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           const std::filesystem::path& cwd, const std::filesystem::path& output_dir)
    : _output_dir(output_dir) {
  if (argv.empty()) throw std::runtime_error("no program to run");
  // Everything the child needs is made before fork: after it, only async-signal-safe calls.
  std::vector<std::string> env_lines;
  // Only these entries reach the child, so it inherits nothing from the test's own environment.
  for (const auto& [k, v] : env) env_lines.push_back(k + "=" + v);
  std::vector<char*> c_argv;
  // execve takes non-const pointers but does not write through them; the strings stay owned by
  // argv.
  for (const auto& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
  c_argv.push_back(nullptr);
  std::vector<char*> c_env;
  // env_lines is not resized after this, so the pointers taken here stay valid through execve.
  for (auto& e : env_lines) c_env.push_back(e.data());
  c_env.push_back(nullptr);
  const std::string cwd_text = cwd.string();
  const std::string out_path = (output_dir / "stdout.txt").string();
  const std::string err_path = (output_dir / "stderr.txt").string();

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Exiting with 126 for a failed redirect or chdir, and 127 for a failed execve, lets the
    // parent tell these apart from the program's own exit codes.
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) _exit(126);
    if (::chdir(cwd_text.c_str()) != 0) _exit(126);
    ::execve(c_argv[0], c_argv.data(), c_env.data());
    _exit(127);
  }
  _pid = pid;
}

ChildProcess::~ChildProcess() {
  // A child whose status is cached has already been reaped, so its pid may belong to another
  // process and must not be signalled.
  if (_pid <= 0 || _status) return;
  ::kill(_pid, SIGKILL);
  int raw = 0;
  ::waitpid(_pid, &raw, 0);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (_status) return _status;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int raw = 0;
    // With WNOHANG, waitpid returns 0 while the child runs, so the loop polls every 10 ms until
    // the child ends or the deadline passes.
    const pid_t r = ::waitpid(_pid, &raw, WNOHANG);
    if (r == _pid) {
      _status = status_of(raw);
      return _status;
    }
    if (r < 0) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    // A zero timeout still makes one check, which is how running asks.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ChildProcess::running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

std::string ChildProcess::stdout_text() const { return read_file(_output_dir / "stdout.txt"); }
std::string ChildProcess::stderr_text() const { return read_file(_output_dir / "stderr.txt"); }

std::chrono::duration<double> cpu_time_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks; the fields after it are plain numbers.
  const auto close = stat.rfind(')');
  // An unreadable or missing stat file leaves the text empty and ends here with zero.
  if (close == std::string::npos) return std::chrono::duration<double>(0);
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 14 and 15 are user and system time in clock ticks. The loop stops after field 15 or
  // when the text runs out, and any missing field stays zero.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // For example, 250 user and 50 system ticks at 100 ticks per second give 3.0 s; 100 is used when
  // sysconf gives no positive rate.
  return std::chrono::duration<double>(static_cast<double>(utime + stime) / static_cast<double>(ticks > 0 ? ticks : 100));
}

}  // namespace korvex::testing
