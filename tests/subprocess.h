// Test support for end-to-end tests: runs the built karvelo binary as a child
// process with its standard streams captured, reads its standard error line
// by line with a bound on waiting, and ends it by its process id; also runs
// a helper program driven through pipes on its standard input and output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace karvelo::testing {

// A bound on every wait for the child; generous, never a timing assertion.
inline constexpr int kWaitMillis = 30000;

using Clock = std::chrono::steady_clock;

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when the child did not exit normally
};

class Child {
 public:
  // Starts the binary with `args` (args[0] is the name it is started under).
  explicit Child(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, KARVELO_BINARY, &actions, nullptr, argv.data(),
                      environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    kill();
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }

  bool started() const { return pid_ > 0; }
  // The child's process id while it runs (for signals and /proc), else -1.
  pid_t pid() const { return pid_; }

  // The next whole line of standard error (without its line feed), or nothing
  // when the stream ends or nothing arrives within the bound.
  std::optional<std::string> next_err_line() {
    for (;;) {
      auto nl = err_.find('\n', err_taken_);
      if (nl != std::string::npos) {
        std::string line = err_.substr(err_taken_, nl - err_taken_);
        err_taken_ = nl + 1;
        return line;
      }
      if (!read_some(err_fd_, err_)) return std::nullopt;
    }
  }

  // Reads both streams to their end and waits for the exit status.
  Outcome finish() {
    while (read_some_of_both()) {
    }
    if (out_fd_ >= 0 || err_fd_ >= 0) kill();  // hung past the bound
    Outcome o;
    o.out = out_;
    o.err = err_.substr(err_taken_);
    int wstatus = 0;
    if (pid_ > 0 && ::waitpid(pid_, &wstatus, 0) == pid_) {
      pid_ = -1;
      o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    }
    return o;
  }

  // Ends the child by its process id, if it still runs.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  bool read_some(int& fd, std::string& into) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kWaitMillis) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      ::close(fd);
      fd = -1;
      return false;
    }
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  bool read_some_of_both() {
    pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    if (::poll(p, 2, kWaitMillis) <= 0) return false;
    if (p[0].revents != 0) read_some(out_fd_, out_);
    if (p[1].revents != 0) read_some(err_fd_, err_);
    return true;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::size_t err_taken_ = 0;
};

// A helper program (found by the caller) started with its standard input
// and output as pipes and its standard error shared with ours, for tests
// that drive it by a line protocol: its output is either handed to the
// caller or read here by lines with a deadline. Ended by its process id when
// a deadline passes or when it is dropped.
class PipedChild {
 public:
  // `args[0]` is the name the program is started under.
  PipedChild(const std::string& program, const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(),
                      environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
  }
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;
  ~PipedChild() {
    kill();
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
  }

  bool started() const { return pid_ > 0; }

  // Hands the read end of the child's standard output to the caller, who
  // closes it.
  int release_stdout() {
    int fd = stdout_fd_;
    stdout_fd_ = -1;
    return fd;
  }

  // Writes `line` and a line feed to the child's standard input; false when
  // the child is gone (the caller ignores SIGPIPE).
  bool write_line(const std::string& line) {
    std::string text = line + "\n";
    std::size_t done = 0;
    while (stdin_fd_ >= 0 && done < text.size()) {
      ssize_t n = ::write(stdin_fd_, text.data() + done, text.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return done == text.size();
  }

  // The whole lines of standard output read so far.
  const std::vector<std::string>& lines() const { return lines_; }

  // The first line starting with `prefix` + " " (or equal to `prefix`),
  // reading more output until `deadline` if none is there yet.
  std::optional<std::string> wait_for_line(const std::string& prefix,
                                           Clock::time_point deadline) {
    for (std::size_t seen = 0;;) {
      for (; seen < lines_.size(); ++seen) {
        const std::string& line = lines_[seen];
        if (line == prefix || line.rfind(prefix + " ", 0) == 0) return line;
      }
      if (!read_some(deadline)) return std::nullopt;
    }
  }

  // Reads the output to its end and returns the exit status; -1 when the
  // child did not exit normally or still ran at `deadline` (it is then
  // ended).
  int finish(Clock::time_point deadline) {
    while (read_some(deadline)) {
    }
    while (pid_ > 0) {
      int wstatus = 0;
      pid_t done = ::waitpid(pid_, &wstatus, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
      }
      if (done < 0 || Clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill();
    return -1;
  }

  // Ends the child by its process id, if it still runs.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  // Reads what output there is into whole lines; false at the end of the
  // output or at `deadline`.
  bool read_some(Clock::time_point deadline) {
    if (stdout_fd_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{stdout_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    if (n <= 0) {
      ::close(stdout_fd_);
      stdout_fd_ = -1;
      return false;
    }
    partial_.append(buf, static_cast<std::size_t>(n));
    for (auto nl = partial_.find('\n'); nl != std::string::npos;
         nl = partial_.find('\n')) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
};

// Runs the binary with `args` to its end.
inline Outcome run_binary(const std::vector<std::string>& args) {
  Child child(args);
  return child.finish();
}

}  // namespace karvelo::testing
