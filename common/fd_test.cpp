#include "common/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

namespace common {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.Reset(fds[0]);
    write.Reset(fds[1]);
  }
  Fd read, write;
};

TEST(Fd, ClosesWhatItOwnsOnceAndNothingItGaveUp) {
  Pipe p;
  const int r = p.read.Get();
  const int w = p.write.Get();
  {
    Fd moved = std::move(p.read);
    EXPECT_FALSE(p.read.Valid());
    EXPECT_TRUE(isOpen(r));
  }
  EXPECT_FALSE(isOpen(r));

  const int kept = p.write.Release();
  EXPECT_EQ(kept, w);
  p.write.Reset();
  EXPECT_TRUE(isOpen(w));
  Fd again(kept);
  EXPECT_TRUE(again.Close().has_value());
  EXPECT_FALSE(isOpen(w));
  EXPECT_TRUE(again.Close().has_value());  // nothing held: nothing closed twice
}

// A signal's handling for the length of a test; no SA_RESTART, so an interrupted call returns.
class SignalHandling {
 public:
  SignalHandling(int sig, void (*handler)(int)) : sig_(sig) {
    struct sigaction action {};
    action.sa_handler = handler;
    EXPECT_EQ(::sigaction(sig, &action, &previous_), 0);
  }
  ~SignalHandling() { ::sigaction(sig_, &previous_, nullptr); }

 private:
  int sig_;
  struct sigaction previous_ {};
};

std::atomic<int> interruptions{0};
void countInterruption(int) { interruptions.fetch_add(1); }

TEST(WriteAll, DeliversEverythingThroughShortWritesAndInterruptions) {
  // A signal during the blocked write makes it return early (EINTR or a short count), the two
  // cases the loop exists for.
  const SignalHandling counted(SIGUSR1, countInterruption);

  Pipe p;
  const int capacity = ::fcntl(p.write.Get(), F_SETPIPE_SZ, 4096);
  ASSERT_GT(capacity, 0);
  std::string bytes(capacity * 16, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);

  const pthread_t writer = ::pthread_self();
  std::string got;
  std::thread reader([&] {
    // The pipe is full once the writer waits in write(2); the signals reach it there.
    int queued = 0;
    while (::ioctl(p.read.Get(), FIONREAD, &queued) == 0 && queued < capacity) {
      std::this_thread::yield();
    }
    for (int i = 0; i < 3; ++i) ::pthread_kill(writer, SIGUSR1);
    char buf[1000];
    for (ssize_t n; (n = ::read(p.read.Get(), buf, sizeof buf)) != 0;) {
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
  });
  const Status st = WriteAll(p.write.Get(), bytes);
  p.write.Reset();
  reader.join();

  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_GT(interruptions.load(), 0);
  EXPECT_TRUE(got == bytes) << got.size() << " of " << bytes.size() << " bytes";
}

TEST(WriteAll, FailsWithTheSystemsReasonWhenThePeerIsGone) {
  const SignalHandling ignored(SIGPIPE, SIG_IGN);
  Pipe p;
  p.read.Reset();
  const Status st = WriteAll(p.write.Get(), "lost");
  ASSERT_FALSE(st.has_value());
  const Errno* code = As<Errno>(st.error());
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->code, EPIPE);
}

TEST(ReadFull, GathersPiecesUntilFullAndStopsShortOnlyAtTheEnd) {
  // Each read of a packet socket returns one packet: a buffer is filled from several reads.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  Fd in(fds[0]), out(fds[1]);
  for (std::string_view packet : {"abc", "de", "fg"}) {
    ASSERT_TRUE(WriteAll(out.Get(), packet).has_value());
  }
  ::shutdown(out.Get(), SHUT_WR);
  char buf[5];
  Result<size_t> first = ReadFull(in.Get(), buf);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::string_view(buf, *first), "abcde");
  Result<size_t> rest = ReadFull(in.Get(), buf);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(std::string_view(buf, *rest), "fg");
  Result<size_t> end = ReadFull(in.Get(), buf);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, 0u);

  Result<size_t> failed = ReadFull(-1, buf);
  ASSERT_FALSE(failed.has_value());
  ASSERT_NE(As<Errno>(failed.error()), nullptr);
  EXPECT_EQ(As<Errno>(failed.error())->code, EBADF);
}

}  // namespace
}  // namespace common
