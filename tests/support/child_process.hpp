#pragma once
// A program run by a test: its own environment (nothing inherited), its own working
// folder, standard output and error kept in files; stopped (SIGKILL) when the object
// goes if it still runs.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace korvex::testing {

class ChildProcess {
 public:
  /// Starts `argv[0]` (a path) with exactly `env` in `cwd`; its standard input is
  /// /dev/null, its standard output and error go to "stdout.txt" and "stderr.txt" in
  /// `output_dir`. Throws std::runtime_error when it cannot be started.
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::filesystem::path& cwd, const std::filesystem::path& output_dir);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return _pid; }
  /// The exit status once it has ended within `timeout` (128 + n after signal n);
  /// nothing while it still runs.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  [[nodiscard]] bool running();
  [[nodiscard]] std::string stdout_text() const;
  [[nodiscard]] std::string stderr_text() const;

 private:
  pid_t _pid = -1;
  std::optional<int> _status;
  std::filesystem::path _output_dir;
};

/// The process's CPU time so far (user plus system), from /proc; zero when unknown.
[[nodiscard]] std::chrono::duration<double> cpu_time_of(pid_t pid);

}  // namespace korvex::testing
