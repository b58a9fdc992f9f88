/*
 * Starts a child with both output streams on pipes, which a reader thread drains into two strings.
 * The mutex guards those strings and the closed flag, and the condition variable wakes waiting
 * tests after each read. The exit status is unguarded, so Wait belongs to one thread.
 */
#pragma once

// Runs the built binary in the background so a test can watch its output
// while it runs, signal it and collect its exit status.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& binary, const std::vector<std::string>& args,
                    const std::string& cwd, const std::map<std::string, std::string>& env) {
    int outPipe[2], errPipe[2];
    // The flag closes the original descriptors at exec; the dup2 copies don't inherit it and stay
    // open.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(outPipe[1], STDOUT_FILENO);
      dup2(errPipe[1], STDERR_FILENO);
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
      // Removed before the loop so that an inherited value disappears but a test can still set its
      // own.
      unsetenv("INVOCATION_ID");
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(binary.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    // The reader would never see end of file while the parent held these write ends.
    close(outPipe[1]);
    close(errPipe[1]);
    reader_ = std::thread([this, out = outPipe[0], err = errPipe[0]] { readAll(out, err); });
  }

  ~BackgroundProcess() {
    // A reaped child must not be signalled, as its process ID may be in use again.
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(30));
    }
    if (reader_.joinable()) reader_.join();
  }

  // Waits until standard output holds `text` `count` times; false on time-out.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout, int count = 1) {
    return waitFor(out_, text, timeout, count);
  }
  // The same for standard error.
  bool WaitForErrors(const std::string& text, std::chrono::milliseconds timeout, int count = 1) {
    return waitFor(err_, text, timeout, count);
  }

  void Signal(int sig) { kill(pid_, sig); }
  pid_t Pid() const { return pid_; }

  // Waits for the exit; the status, or 128 + signal, or -1 on time-out.
  int Wait(std::chrono::seconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (status_ < 0) {
      int status = 0;
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        // A child ended by SIGKILL, signal 9, yields 137. The stored value lets later calls return
        // without another waitpid.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // After the join, Out and Err hold everything written to the pipes.
    if (reader_.joinable()) reader_.join();
    return status_;
  }

  std::string Out() {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }

 private:
  bool waitFor(const std::string& stream, const std::string& text,
               std::chrono::milliseconds timeout, int count) {
    std::unique_lock<std::mutex> lock(mu_);
    // Closed streams end the wait early, so the count is checked again to decide the result.
    return cv_.wait_for(lock, timeout, [&] {
      return occurrences(stream, text) >= count || closed_;
    }) && occurrences(stream, text) >= count;
  }

  // Overlapping matches count: "aa" occurs twice in "aaa".
  static int occurrences(const std::string& haystack, const std::string& needle) {
    int n = 0;
    for (size_t pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + 1))
      ++n;
    return n;
  }

  void readAll(int out, int err) {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
      if (poll(fds, 2, -1) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[8192];
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          std::lock_guard<std::mutex> lock(mu_);
          (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
        } else {
          close(fds[i].fd);
          // poll skips negative descriptors, so the other stream continues alone.
          fds[i].fd = -1;
          --open;
        }
        cv_.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int status_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool closed_ = false;
};

}  // namespace testsupport
