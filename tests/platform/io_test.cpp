#include "platform/io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "support/errors.hpp"
#include "support/temp_dir.hpp"

namespace io = platform::io;
using namespace std::chrono_literals;

namespace {

struct Pipe {
  platform::Fd read, write;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read = platform::Fd(fds[0]);
    write = platform::Fd(fds[1]);
  }
};

// Cancels `source` after a short while, from another thread, as the signal
// watcher would.
std::jthread cancelSoon(std::stop_source& source) {
  return std::jthread([&source] {
    std::this_thread::sleep_for(50ms);
    source.request_stop();
  });
}

}  // namespace

TEST(IoReader, ReadsEverythingUpToEndOfInput) {
  Pipe p;
  std::string data(200000, 'x');
  data[123456] = 'y';
  std::jthread writer([&] {
    ASSERT_EQ(::write(p.write.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    p.write.reset();
  });
  io::FdReader reader(p.read.get(), "pipe");
  std::stop_source source;
  EXPECT_EQ(io::readAll(platform::Context(source.get_token()), reader), data);

  io::StringReader text("abc");
  char buf[2];
  EXPECT_EQ(text.read({}, buf, 2), 2u);
  EXPECT_EQ(text.read({}, buf, 2), 1u);
  EXPECT_EQ(text.read({}, buf, 2), 0u);
}

TEST(IoReader, AWaitingReadEndsWhenTheContextIsCancelled) {
  {
    // A pipe whose writer stays open and silent.
    Pipe p;
    std::stop_source source;
    io::FdReader reader(p.read.get(), "pipe");
    auto cancel = cancelSoon(source);
    EXPECT_THROW(io::readAll(platform::Context(source.get_token()), reader), platform::Cancelled);
  }
  {
    // A FIFO that nobody opens for writing: opening it must not block either.
    testing_support::TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::stop_source source;
    auto cancel = cancelSoon(source);
    EXPECT_THROW(io::readFile(platform::Context(source.get_token()), dir / "fifo"), platform::Cancelled);
  }
  {
    // Input that never ends stops at the next chunk.
    std::stop_source source;
    auto cancel = cancelSoon(source);
    EXPECT_THROW(io::readFile(platform::Context(source.get_token()), "/dev/zero"), platform::Cancelled);
  }
}

TEST(IoReader, ReadErrorsNameTheInput) {
  using testing_support::errorOf;
  EXPECT_EQ(errorOf([] { io::readFile("/nonexistent/file"); }), "open /nonexistent/file: no such file or directory");
  testing_support::TempDir dir;
  EXPECT_EQ(errorOf([&] { io::readFile(dir.path()); }), "read " + dir.path() + ": is a directory");
}

TEST(IoWriteFile, AWaitingWriteEndsWhenTheContextIsCancelled) {
  testing_support::TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  {
    // No reader ever opens the FIFO.
    std::stop_source source;
    auto cancel = cancelSoon(source);
    EXPECT_THROW(io::writeFile(platform::Context(source.get_token()), dir / "fifo", "x"), platform::Cancelled);
  }
  {
    // A reader that never reads: the pipe fills up.
    platform::Fd reader(::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    std::stop_source source;
    auto cancel = cancelSoon(source);
    EXPECT_THROW(io::writeFile(platform::Context(source.get_token()), dir / "fifo", std::string(4 << 20, 'x')),
                 platform::Cancelled);
  }
}

TEST(IoWriteFile, AReaderThatComesLaterGetsEverything) {
  testing_support::TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::string data(1 << 20, 'y');
  std::string received;
  std::jthread reader([&] {
    std::this_thread::sleep_for(100ms);  // the writer looks for a reader meanwhile
    std::stop_source never;              // a read that can be cancelled waits for the writer's data
    received = io::readFile(platform::Context(never.get_token()), dir / "fifo");
  });
  std::stop_source source;
  io::writeFile(platform::Context(source.get_token()), dir / "fifo", data);
  reader.join();
  EXPECT_EQ(received, data);

  // Anything but a FIFO without its reader fails at once.
  using testing_support::errorOf;
  EXPECT_EQ(errorOf([&] { io::writeFile(dir / "none/x", "x"); }),
            "open " + (dir / "none/x") + ": no such file or directory");
}
