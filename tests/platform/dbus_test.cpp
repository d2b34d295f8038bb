// The D-Bus client connection against a scripted peer on a unix socket, for
// what a real bus cannot be made to do on demand: refuse, hang up, answer
// out of order, answer late. The keyring tests run it against dbus-daemon.

#include "platform/dbus.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <stop_token>
#include <thread>

#include "support/errors.hpp"
#include "support/temp_dir.hpp"

namespace dbus = platform::dbus;
using testing_support::errorOf;
using namespace std::chrono_literals;

namespace {

// The length is given because the text starts with a NUL byte, at which a plain string conversion
// would stop and yield an empty view. It adds up as 1 for the NUL, 15 for the AUTH line, 6 for
// DATA and 7 for BEGIN.
constexpr std::string_view kAuth("\0AUTH EXTERNAL\r\nDATA\r\nBEGIN\r\n", 29);

// The peer's end of one accepted connection.
struct PeerEnd {
  int fd;
  // Bytes received but not yet taken. The client sends several things in one go, so a read may
  // bring more than was asked for, and the surplus waits here for the next call.
  std::string in;

  // Reads until `n` bytes are buffered; false at end of input.
  bool fill(std::size_t n) {
    char buf[4096];
    while (in.size() < n) {
      ssize_t k = ::read(fd, buf, sizeof buf);
      if (k <= 0) return false;
      in.append(buf, static_cast<std::size_t>(k));
    }
    return true;
  }
  // Throwing on a hang-up ends the script from any depth; the peer's thread catches it and closes
  // the connection.
  std::string take(std::size_t n) {
    if (!fill(n)) throw std::runtime_error("peer: the client hung up");
    std::string out = in.substr(0, n);
    in.erase(0, n);
    return out;
  }
  // The first 16 bytes of a D-Bus message hold its fixed fields and the length of the header
  // array, which is what it takes to work out the full size.
  dbus::Message message() {
    fill(16);
    return dbus::decode(take(dbus::messageSize(in)));
  }
  void write(std::string_view bytes) const {
    while (!bytes.empty()) {
      ssize_t k = ::write(fd, bytes.data(), bytes.size());
      if (k <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(k));
    }
  }
  void reply(std::uint32_t to, dbus::Type type = dbus::Type::MethodReturn, const std::string& errorName = "",
             const std::string& text = "") const {
    // Shared by all peers and counting from 1001, well away from the small serials that clients
    // use in these tests.
    static std::uint32_t serial = 1000;
    dbus::Writer body;
    if (!text.empty()) body.string(text);
    write(dbus::encode({.type = type,
                        .serial = ++serial,
                        .errorName = errorName,
                        .replySerial = to,
                        .sender = ":1.0",
                        .signature = text.empty() ? "" : "s"},
                       body.data()));
  }
};

// A peer listening on a unix socket (a path, or an abstract name), serving
// one connection with `script` on a thread of its own.
class Peer {
 public:
  // The socket is bound and listening before the constructor returns, so a client can connect at
  // once, even if the thread has not reached accept() yet.
  Peer(std::function<void(PeerEnd&)> script, bool abstract = false) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string name = abstract ? "tidewharf-test-" + std::to_string(::getpid()) : dir_ / "bus, with space";
    // An abstract name begins with a zero byte, already there from the initialisation, so the text
    // goes in one place later. The extra 1 in the length below counts that leading zero, or the
    // closing NUL of a path: "tidewharf-test-1234" has 19 characters and adds 20.
    std::memcpy(sa.sun_path + (abstract ? 1 : 0), name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(listener_, 4) != 0)
      throw std::runtime_error("peer: cannot listen");
    // The path as a D-Bus address writes it: "," and " " escaped.
    address_ = abstract ? "unix:abstract=" + name : "unix:path=" + dir_.path() + "/bus%2c%20with%20space";
    thread_ = std::thread([this, script = std::move(script)] {
      PeerEnd end{::accept(listener_, nullptr, nullptr), {}};
      try {
        script(end);
      } catch (const std::exception&) {
        // the client went; the test says what it saw
      }
      ::close(end.fd);
    });
  }
  // Shutting the listener down wakes an accept() that no client ever answered, without which the
  // join would hang. The descriptor is closed only after the thread has finished with it.
  ~Peer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  const std::string& address() const { return address_; }

 private:
  testing_support::TempDir dir_;
  int listener_ = -1;
  std::string address_;
  std::thread thread_;
};

// Reads the pipelined authentication and Hello, and answers both.
dbus::Message authenticate(PeerEnd& end, std::string* auth = nullptr) {
  std::string got = end.take(kAuth.size());
  if (auth) *auth = got;
  // Hello is read before anything is answered. A client that waited for the bus's reply to AUTH
  // before going on would therefore get stuck here.
  dbus::Message hello = end.message();
  end.write("DATA\r\nOK 0123456789abcdef0123456789abcdef\r\n");
  end.reply(hello.header.serial);
  return hello;
}

dbus::Call call(const char* member) {
  return {.destination = "org.example", .path = "/org/example", .interface = "org.example.I", .member = member};
}

}  // namespace

TEST(DBusConnection, AuthenticatesWithHelloInOneGoAndMatchesRepliesBySerial) {
  // These are filled in by the peer's thread before it sends the replies the client waits for, so
  // they are complete when checked below. They are declared before the peer so that they outlive
  // its thread.
  std::string auth;
  dbus::Message hello;
  std::vector<std::string> members;
  Peer peer([&](PeerEnd& end) {
    hello = authenticate(end, &auth);
    dbus::Message first = end.message(), second = end.message();
    members = {first.header.member, second.header.member};
    // Noise, then the answers in the other order.
    end.write(
        dbus::encode({.type = dbus::Type::Signal, .serial = 50, .path = "/x", .interface = "a.b", .member = "S"}, ""));
    // Answers a serial the client never used; like the signal before it, this must be skipped
    // without disturbing the waits.
    end.reply(99);
    end.reply(second.header.serial);
    end.reply(first.header.serial, dbus::Type::Error, "org.example.Error.Failed", "it went wrong");
    end.fill(1);  // until the client hangs up
  });
  {
    dbus::Connection c(peer.address());
    const std::uint32_t first = c.send(call("First")), second = c.send(call("Second"));
    EXPECT_EQ(c.await({}, second).header.replySerial, second);
    try {
      // An error reply surfaces only in the wait for its own call, with the D-Bus error name in
      // Name and the text of the body as the message.
      c.await({}, first);
      ADD_FAILURE() << "no error";
    } catch (const dbus::CallFailed& e) {
      EXPECT_EQ(e.Name, "org.example.Error.Failed");
      EXPECT_STREQ(e.what(), "it went wrong");
    }
  }
  EXPECT_EQ(auth, kAuth);
  EXPECT_EQ(hello.header.serial, 1u);
  EXPECT_EQ(
      hello.header.destination + " " + hello.header.path + " " + hello.header.interface + "." + hello.header.member,
      "org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.Hello");
  EXPECT_EQ(members, (std::vector<std::string>{"First", "Second"}));
}

// The words depend on when the connection fails: until the constructor is done the error speaks of
// connecting, and afterwards only of the bus closing the connection.
TEST(DBusConnection, RefusalsAndHangUpsAreErrors) {
  struct Case {
    const char* name;
    std::function<void(PeerEnd&)> script;
    bool abstract;
    std::string want;
  } cases[] = {
      {"refused",
       [](PeerEnd& end) {
         end.take(kAuth.size());
         end.write("REJECTED EXTERNAL\r\n");
         // Far more than the client will send, so this holds the connection open until the client
         // leaves. The error then has to come from the refusal itself and not from a hang-up.
         end.fill(1 << 20);
       },
       true, "connect to D-Bus session bus: the bus refused the authentication (\"REJECTED EXTERNAL\")"},
      {"hung up at once", [](PeerEnd&) {}, false, "connect to D-Bus session bus: the bus closed the connection"},
      {"hung up later", [](PeerEnd& end) { authenticate(end); }, false, "the D-Bus session bus closed the connection"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.script, c.abstract);
    EXPECT_EQ(errorOf([&] {
                dbus::Connection conn(peer.address());
                conn.await({}, conn.send(call("M")));
              }),
              c.want);
  }
  // An address may list several transports separated by semicolons. The second one here has
  // nothing to offer: tcp is not supported, and %zz is not a valid escape, so the unix entry is
  // unusable as well.
  for (auto [address, want] : {
           std::pair{"unix:path=/nonexistent/bus", "no such file or directory"},
           std::pair{"tcp:host=localhost,port=1;unix:path=%zz",
                     "no unix socket in the address "
                     "\"tcp:host=localhost,port=1;unix:path=%zz\""},
       }) {
    EXPECT_EQ(errorOf([&] { dbus::Connection c(address); }), std::string("connect to D-Bus session bus: ") + want);
  }
}

TEST(DBusConnection, ACancelledWaitEndsAtOnceAndItsLateReplyIsDropped) {
  std::stop_source stop;
  std::atomic<bool> gaveUp = false;  // the wait has ended; only then does the reply come
  Peer peer([&](PeerEnd& end) {
    authenticate(end);
    dbus::Message slow = end.message();
    const auto limit = std::chrono::steady_clock::now() + 10s;  // should the wait never end
    while (!gaveUp && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
    end.reply(slow.header.serial);  // late
    dbus::Message next = end.message();
    end.reply(next.header.serial);
    end.fill(1);
  });
  dbus::Connection c(peer.address());
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(errorOf([&] { c.await(platform::Context(stop.get_token()), c.send(call("Slow"))); }), "context canceled");
  // Tells the cancellation, due after about 100ms, from the peer's own limit of 10s, after which a
  // reply would end the wait anyway.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  gaveUp = true;
  canceller.join();
  // The connection must remain usable after a cancelled wait. The late reply to "Slow" arrives
  // ahead of the one to this call, and the wait has to pass over it by its serial.
  const std::uint32_t next = c.send(call("Next"));
  EXPECT_EQ(c.await({}, next).header.replySerial, next);
}
