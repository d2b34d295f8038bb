#pragma once
// What the benchmarks share: a child process that speaks lines on pipes, and
// the median of a set of samples. Failures throw std::runtime_error.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

[[noreturn]] inline void fail(const std::string& why) { throw std::runtime_error(why); }

// The middle of the samples (the mean of the two middle ones for an even
// count); 0 for none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A child process with its standard input on a pipe and its standard output
// on a pipe or on /dev/null. Reads and writes go on after EINTR. Destroying
// it closes both pipes and waits for the child, which is sent SIGTERM when
// it has not ended two seconds later.
class Child {
 public:
  enum class Output { Pipe, DevNull };

  // Starts argv[0] from PATH with `env` (empty: this process's
  // environment); its standard error goes to `errPath` (appended), or
  // stays this process's when "". Nothing is left open when it fails.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, Output output = Output::Pipe,
        const std::string& errPath = "") {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0 || (output == Output::Pipe && pipe2(out, O_CLOEXEC) != 0)) {
      const int err = errno;
      closeAll(in, out);
      fail(std::string("pipe: ") + std::strerror(err));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    if (output == Output::Pipe)
      posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    else
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (!errPath.empty())
      posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), env.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      closeAll(in, out);
      fail("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    close(in[0]);
    if (out[1] >= 0) close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Writes all of `data` to the child's input.
  void send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(in_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("write to the child: " + std::string(std::strerror(errno)));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next line of the child's output, without its line feed.
  std::string line() {
    for (;;) {
      if (const std::size_t lf = buf_.find('\n', scanned_); lf != std::string::npos) {
        std::string l = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        scanned_ = 0;
        return l;
      }
      scanned_ = buf_.size();
      char chunk[1 << 16];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("the child's output ended early");
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Sends `line` and returns the line that answers it.
  std::string request(std::string_view line) {
    send(line);
    return this->line();
  }

  // Reads past the next `n` line feeds, keeping only what follows the last
  // of them; for replies in bulk.
  void skipLines(std::size_t n) {
    std::size_t seen = static_cast<std::size_t>(std::count(buf_.begin(), buf_.end(), '\n'));
    char chunk[1 << 16];
    while (seen < n) {
      const ssize_t k = ::read(out_, chunk, sizeof chunk);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) fail("the child's output ended early");
      seen += static_cast<std::size_t>(std::count(chunk, chunk + k, '\n'));
      buf_.assign(chunk, static_cast<std::size_t>(k));  // only a partial last line matters
    }
    for (std::size_t extra = seen - n; extra > 0; --extra) buf_.erase(buf_.rfind('\n'));
    const std::size_t lf = buf_.rfind('\n');
    if (lf != std::string::npos) buf_.erase(0, lf + 1);
    scanned_ = 0;
  }

  // "VmHWM:" of /proc/PID/status in KiB: the peak resident set so far; -1
  // when it cannot be read.
  long peakKiB() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string key;
    long value = 0;
    while (f >> key) {
      if (key == "VmHWM:") {
        f >> value;
        return value;
      }
      f.ignore(1 << 20, '\n');
    }
    return -1;
  }

  // Ends the child's input, so that a program that reads to the end exits.
  void closeInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  // Waits for the child; its exit status, or 128 + the signal that ended it.
  int wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  static void closeAll(int in[2], int out[2]) {
    for (int fd : {in[0], in[1], out[0], out[1]})
      if (fd >= 0) close(fd);
  }

  void stop() {
    closeInput();
    if (out_ >= 0) close(out_);
    out_ = -1;
    if (pid_ <= 0) return;
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGTERM);
    wait();
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
  std::size_t scanned_ = 0;
};

}  // namespace bench
