// Instance windows over Unix sockets: found by class and title, messages posted across real
// processes, windows of dead processes never found, messages of other users dropped.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "platform/InstanceWindow.h"
#include "platform/uTextCase.h"

namespace fs = std::filesystem;
using namespace ferrodisk;

namespace {

struct TGot {
  TWindowHandle Wnd;
  unsigned Msg;
  std::uintptr_t WParam;
  std::intptr_t LParam;
};
// Shared by Record and the tests; SetUp clears it, and only messages dispatched on this process's
// pumping thread are added to it.
std::vector<TGot> GGot;

void Record(TWindowHandle Wnd, unsigned Msg, std::uintptr_t W, std::intptr_t L) {
  GGot.push_back({Wnd, Msg, W, L});
}

// Pumps until Count messages arrived or TimeoutMs passed.
bool PumpUntil(std::size_t Count, int TimeoutMs) {
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  while (GGot.size() < Count) {
    if (std::chrono::steady_clock::now() >= Deadline) return false;
    // Waits at most 50 ms before pumping, so the deadline is checked again at least that often.
    WaitInstanceMessage(50);
    PumpInstanceMessages();
  }
  return true;
}

// A forked child that owns one window and reports every message on a pipe, until killed.
struct TChildWindow {
  pid_t Pid = -1;
  int ReadFd = -1;
  TWindowHandle Wnd = 0;

  // The child writes a hello record {-1, handle, 0} first, then three long long values for each
  // message; the parent reads the hello before returning, so the window exists before the test
  // looks for it.
  void Start(const std::string& ClassName, const std::string& Title) {
    int P[2];
    ASSERT_EQ(::pipe(P), 0);
    Pid = ::fork();
    ASSERT_GE(Pid, 0);
    if (Pid == 0) {
      ::close(P[0]);
      int Out = P[1];
      RegisterInstanceClass(ClassName, [Out](TWindowHandle, unsigned Msg, std::uintptr_t W, std::intptr_t L) {
        long long V[3] = {static_cast<long long>(Msg), static_cast<long long>(W), static_cast<long long>(L)};
        if (::write(Out, V, sizeof V) != sizeof V) ::_exit(3);
      });
      TWindowHandle Wnd = CreateInstanceWindow(ClassName, Title);
      long long Hello[3] = {-1, static_cast<long long>(Wnd), 0};
      // The hello is written even when creation failed, so the parent reads handle 0 and fails its
      // check instead of blocking on the pipe.
      if (::write(Out, Hello, sizeof Hello) != sizeof Hello || Wnd == 0) ::_exit(2);
      // The child pumps forever and ends only through Kill.
      for (;;) {
        WaitInstanceMessage(-1);
        PumpInstanceMessages();
      }
    }
    ::close(P[1]);
    ReadFd = P[0];
    long long Hello[3];
    // A failed ASSERT here only returns from Start, which is why the caller wraps Start in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(::read(ReadFd, Hello, sizeof Hello), static_cast<ssize_t>(sizeof Hello));
    ASSERT_EQ(Hello[0], -1);
    Wnd = static_cast<TWindowHandle>(Hello[1]);
    ASSERT_NE(Wnd, 0u);
  }
  // The next message the child received, or Msg = 0 after TimeoutMs.
  TGot Next(int TimeoutMs) {
    pollfd P{ReadFd, POLLIN, 0};
    // A timeout, a poll error or a short read yields an all-zero TGot, so Msg == 0 means nothing
    // arrived.
    if (::poll(&P, 1, TimeoutMs) != 1) return {0, 0, 0, 0};
    long long V[3];
    if (::read(ReadFd, V, sizeof V) != sizeof V) return {0, 0, 0, 0};
    // Records on the pipe do not carry the handle, so the handle from the hello record is filled
    // in.
    return {Wnd, static_cast<unsigned>(V[0]), static_cast<std::uintptr_t>(V[1]), static_cast<std::intptr_t>(V[2])};
  }
  void Kill() {
    if (Pid > 0) {
      ::kill(Pid, SIGKILL);
      ::waitpid(Pid, nullptr, 0);
      // Resetting Pid makes a second Kill, such as the one in the destructor after a test already
      // called Kill, do nothing.
      Pid = -1;
    }
  }
  ~TChildWindow() {
    Kill();
    if (ReadFd >= 0) ::close(ReadFd);
  }
};

class InstanceWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", FRun.Str().c_str(), 1);
    GGot.clear();
  }
  void TearDown() override {
    // Windows are destroyed before their classes are unregistered, because unregistering fails
    // while a class still has windows.
    for (TWindowHandle W : FOwn) DestroyInstanceWindow(W);
    for (const char* C : {"Test A", "Test B", "Test Child"}) UnregisterInstanceClass(C);
  }
  TWindowHandle Make(const std::string& ClassName, const std::string& Title) {
    // Registers each class only once, since a second registration of the same name fails.
    if (!IsInstanceClassRegistered(ClassName)) RegisterInstanceClass(ClassName, Record);
    TWindowHandle W = CreateInstanceWindow(ClassName, Title);
    if (W) FOwn.push_back(W);
    return W;
  }
  std::string Folder() const { return FRun.Str() + "/ferrodisk"; }

  test::TempDir FRun{"fdinstwin"};
  std::vector<TWindowHandle> FOwn;
};

TEST_F(InstanceWindowTest, RuntimeFolderIsPrivateAndCheckedBeforeUse) {
  // The first call creates the folder as XDG_RUNTIME_DIR + "/ferrodisk", owned by the effective
  // uid with mode 0700.
  EXPECT_EQ(InstanceRuntimeFolder(), Folder());
  struct stat St{};
  ASSERT_EQ(::lstat(Folder().c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 07777, 0700u);
  EXPECT_EQ(St.st_uid, ::geteuid());

  // A folder others could enter is refused, not repaired, and no window can be made in it.
  ASSERT_EQ(::chmod(Folder().c_str(), 0755), 0);
  // An empty string means the folder was refused; the check happens on each call, because
  // restoring mode 0700 makes it usable again.
  EXPECT_EQ(InstanceRuntimeFolder(), "");
  RegisterInstanceClass("Test A", Record);
  EXPECT_EQ(CreateInstanceWindow("Test A", "x"), 0u);
  ASSERT_EQ(::chmod(Folder().c_str(), 0700), 0);

  // A folder of another user (one planted under /tmp, say) is refused.
  if (::geteuid() == 0) {
    // Only root can chown, so this part runs only as root; giving the folder to another uid must
    // be refused, and giving it back to root, which is then the effective uid, must be accepted.
    ASSERT_EQ(::chown(Folder().c_str(), 65534, 65534), 0);
    EXPECT_EQ(InstanceRuntimeFolder(), "");
    ASSERT_EQ(::chown(Folder().c_str(), 0, 0), 0);
    EXPECT_EQ(InstanceRuntimeFolder(), Folder());
  }

  // A symbolic link in its place is refused even when it points at a private folder.
  fs::rename(Folder(), FRun / "real");
  fs::create_directory_symlink(FRun / "real", Folder());
  EXPECT_EQ(InstanceRuntimeFolder(), "");
  fs::remove(Folder());

  // Without XDG_RUNTIME_DIR the folder is per uid under /tmp.
  ::unsetenv("XDG_RUNTIME_DIR");
  // With effective uid 1000, for example, the expected folder is "/tmp/ferrodisk-1000".
  EXPECT_EQ(InstanceRuntimeFolder(), "/tmp/ferrodisk-" + std::to_string(::geteuid()));
  ::setenv("XDG_RUNTIME_DIR", FRun.Str().c_str(), 1);
}

TEST_F(InstanceWindowTest, FindsByClassAndTitleIgnoringCaseInCreationOrder) {
  TWindowHandle A1 = Make("Test A", "First");
  TWindowHandle B1 = Make("Test B", "Ärger im Büro");
  TWindowHandle A2 = Make("Test A", "second");
  ASSERT_NE(A1, 0u);
  ASSERT_NE(B1, 0u);
  ASSERT_NE(A2, 0u);

  // Enumeration lists every window in creation order across classes: A1, B1, A2.
  std::vector<TWindowInfo> All = EnumInstanceWindows();
  ASSERT_EQ(All.size(), 3u);
  EXPECT_EQ(All[0].Handle, A1);
  EXPECT_EQ(All[1].Handle, B1);
  EXPECT_EQ(All[2].Handle, A2);
  EXPECT_EQ(All[1].ClassName, "Test B");
  EXPECT_EQ(All[1].Title, "Ärger im Büro");
  EXPECT_EQ(All[1].Pid, ::getpid());

  // Class names match exactly, so "test a" finds nothing, while titles match whole words ignoring
  // case, umlauts included; a prefix or a trailing space finds nothing, and a null title returns
  // the first window of the class in creation order.
  struct TCase {
    const char* ClassName;
    const char* Title;  // null = any title
    TWindowHandle Expected;
  } Cases[] = {
      {"Test A", nullptr, A1},      {"Test A", "SECOND", A2},       {"Test A", "first", A1},
      {"Test B", "ÄRGER IM BÜRO", B1}, {"Test B", "ärger im büro", B1}, {"Test B", "Ärger", 0},
      {"test a", nullptr, 0},       {"Test A", "Second ", 0},       {"Test C", nullptr, 0},
  };
  for (const TCase& C : Cases) {
    std::string T = C.Title ? C.Title : "";
    EXPECT_EQ(FindInstanceWindow(C.ClassName, C.Title ? &T : nullptr), C.Expected)
        << C.ClassName << " / " << (C.Title ? C.Title : "(any)");
  }

  ASSERT_TRUE(SetInstanceWindowTitle(A1, "Renamed"));
  std::string Renamed = "renamed", First = "First";
  EXPECT_EQ(FindInstanceWindow("Test A", &Renamed), A1);
  EXPECT_EQ(FindInstanceWindow("Test A", &First), 0u);

  EXPECT_FALSE(UnregisterInstanceClass("Test A"));  // windows of it still exist
  ASSERT_TRUE(DestroyInstanceWindow(A1));
  EXPECT_FALSE(IsInstanceWindow(A1));
  EXPECT_EQ(FindInstanceWindow("Test A", nullptr), A2);
  // Window files are named after the handle as eight uppercase hex digits, e.g. 0x1A2B becomes
  // "00001A2B.win"; destroying the window removes that file.
  EXPECT_FALSE(fs::exists(Folder() + "/" + [&] { char B[16]; std::snprintf(B, sizeof B, "%08X", A1); return std::string(B); }() + ".win"));
  EXPECT_FALSE(DestroyInstanceWindow(A1));
}

TEST_F(InstanceWindowTest, RegistrationAndCreationFailures) {
  EXPECT_TRUE(RegisterInstanceClass("Test A", Record));
  EXPECT_FALSE(RegisterInstanceClass("Test A", Record));
  EXPECT_EQ(CreateInstanceWindow("Unregistered", "x"), 0u);
  // A title with an embedded NUL byte is refused.
  EXPECT_EQ(CreateInstanceWindow("Test A", std::string("a\0b", 3)), 0u);
  EXPECT_FALSE(PostInstanceMessage(0, WM_USER));
  // A nonzero handle that no window owns is refused the same way as handle 0.
  EXPECT_FALSE(PostInstanceMessage(0x12345678, WM_USER));  // no such window
  EXPECT_TRUE(UnregisterInstanceClass("Test A"));
  EXPECT_FALSE(UnregisterInstanceClass("Test A"));
}

TEST_F(InstanceWindowTest, PostedMessagesReachTheOwningThreadInOrder) {
  TWindowHandle W = Make("Test A", "w");
  ASSERT_NE(W, 0u);
  ASSERT_TRUE(PostInstanceMessage(W, WM_USER, 0, 0));
  ASSERT_TRUE(PostInstanceMessage(W, WM_USER + 1, 7, -5));
  ASSERT_TRUE(PostInstanceMessage(W, WM_USER + 2, 0, 0x7FFFFFFF));

  // The descriptor turns readable, and another thread's pump does not take the messages.
  pollfd P{InstanceMessageFd(), POLLIN, 0};
  // The descriptor becomes readable once messages are queued, so a caller can wait on it together
  // with other descriptors.
  ASSERT_EQ(::poll(&P, 1, 2000), 1);
  int OtherDispatched = -1;
  // A pump on another thread dispatches nothing; the messages stay queued for the thread that
  // created the window.
  std::thread([&] { OtherDispatched = PumpInstanceMessages().Dispatched; }).join();
  EXPECT_EQ(OtherDispatched, 0);

  TPumpResult R = PumpInstanceMessages();
  EXPECT_EQ(R.Dispatched, 3);
  EXPECT_FALSE(R.Quit);
  ASSERT_EQ(GGot.size(), 3u);
  EXPECT_EQ(GGot[0].Msg, WM_USER);
  EXPECT_EQ(GGot[1].Msg, WM_USER + 1);
  EXPECT_EQ(GGot[1].WParam, 7u);
  EXPECT_EQ(GGot[1].LParam, -5);
  // The full positive 32-bit value comes through in LParam, and -5 above keeps its sign.
  EXPECT_EQ(GGot[2].LParam, 0x7FFFFFFF);
  EXPECT_EQ(GGot[2].Wnd, W);
  // The queue is now empty, so a second pump dispatches nothing and a zero-timeout wait returns
  // false.
  EXPECT_EQ(PumpInstanceMessages().Dispatched, 0);
  EXPECT_FALSE(WaitInstanceMessage(0));

  PostInstanceQuit();
  EXPECT_TRUE(WaitInstanceMessage(1000));
  // Quit is reported by exactly one pump and not repeated by the next.
  EXPECT_TRUE(PumpInstanceMessages().Quit);
  EXPECT_FALSE(PumpInstanceMessages().Quit);
}

TEST_F(InstanceWindowTest, MessagesCrossProcessesAndDeadWindowsVanish) {
  TChildWindow Child;
  ASSERT_NO_FATAL_FAILURE(Child.Start("Test Child", "Child Title"));
  std::string Title = "CHILD TITLE";
  ASSERT_EQ(FindInstanceWindow("Test Child", &Title), Child.Wnd);
  TWindowInfo Info;
  ASSERT_TRUE(GetInstanceWindowInfo(Child.Wnd, Info));
  EXPECT_EQ(Info.Pid, Child.Pid);

  ASSERT_TRUE(PostInstanceMessage(Child.Wnd, WM_USER + 1, 3, 42));
  TGot G = Child.Next(5000);
  EXPECT_EQ(G.Msg, WM_USER + 1);
  EXPECT_EQ(G.WParam, 3u);
  EXPECT_EQ(G.LParam, 42);

  // Killed without any chance to clean up: never found again, and its files are cleared.
  Child.Kill();
  EXPECT_FALSE(IsInstanceWindow(Child.Wnd));
  EXPECT_EQ(FindInstanceWindow("Test Child", nullptr), 0u);
  EXPECT_TRUE(EnumInstanceWindows().empty());
  EXPECT_FALSE(PostInstanceMessage(Child.Wnd, WM_USER));
  std::vector<std::string> Left;
  for (const auto& E : fs::directory_iterator(Folder()))
    if (E.path().filename() != "lock") Left.push_back(E.path().filename());
  EXPECT_TRUE(Left.empty()) << Left.size() << " stale entries, first " << (Left.empty() ? "" : Left[0]);
}

TEST_F(InstanceWindowTest, MessagesFromAnotherUserOrMalformedAreDropped) {
  // Needs root to switch uid in the forked child.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as another uid";
  TWindowHandle W = Make("Test A", "target");
  ASSERT_NE(W, 0u);
  char Name[16];
  std::snprintf(Name, sizeof Name, "%08X", W);
  // The socket path uses the same eight-hex-digit handle name as the window file, with ".sock".
  std::string Path = Folder() + "/" + Name + ".sock";
  std::uint64_t DroppedBefore = DroppedInstanceMessages();

  // A well-formed message sent by uid 65534 over a socket connected while still root.
  pid_t Pid = ::fork();
  ASSERT_GE(Pid, 0);
  if (Pid == 0) {
    int S = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un A{};
    A.sun_family = AF_UNIX;
    std::snprintf(A.sun_path, sizeof A.sun_path, "%s", Path.c_str());
    // The child connects while still root and only then drops to uid and gid 65534, so the message
    // it sends is well formed but comes from another uid.
    if (S < 0 || ::connect(S, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) ::_exit(2);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    struct {
      std::uint32_t Magic, Target, Msg, Reserved;
      std::uint64_t W;
      std::int64_t L;
    } M{0x46445731, W, WM_USER, 0, 0, 0};
    ::_exit(::send(S, &M, sizeof M, 0) == sizeof M ? 0 : 4);
  }
  int Status = 0;
  ASSERT_EQ(::waitpid(Pid, &Status, 0), Pid);
  ASSERT_TRUE(WIFEXITED(Status));
  ASSERT_EQ(WEXITSTATUS(Status), 0);

  // Same user, but too short, and then the right size with the wrong target.
  int S = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un A{};
  A.sun_family = AF_UNIX;
  std::snprintf(A.sun_path, sizeof A.sun_path, "%s", Path.c_str());
  ASSERT_EQ(::connect(S, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
  // Four bytes are far shorter than the 32-byte message layout.
  ASSERT_EQ(::send(S, "junk", 4, 0), 4);
  // Right size and magic, but it names handle W + 1 while being sent to the socket of W.
  struct {
    std::uint32_t Magic, Target, Msg, Reserved;
    std::uint64_t W;
    std::int64_t L;
  } M{0x46445731, W + 1, WM_USER, 0, 0, 0};
  ASSERT_EQ(::send(S, &M, sizeof M, 0), static_cast<ssize_t>(sizeof M));
  ::close(S);
  // A valid message is posted after the three bad ones, so once it has been dispatched the bad
  // ones have already been read.
  ASSERT_TRUE(PostInstanceMessage(W, WM_USER + 2, 0, 1));

  ASSERT_TRUE(PumpUntil(1, 5000));
  // One more pump makes sure no dropped message is dispatched late.
  PumpInstanceMessages();
  ASSERT_EQ(GGot.size(), 1u);
  EXPECT_EQ(GGot[0].Msg, WM_USER + 2);
  // Exactly three drops: the one from the other uid, the short one and the one with the wrong
  // target.
  EXPECT_EQ(DroppedInstanceMessages() - DroppedBefore, 3u);
}

// Letters fold one to one, so "ß" never equals "SS" and a length difference means unequal; bytes
// such as 0xff that are not letters compare exactly.
TEST(SameTextIgnoringCase, Table) {
  struct {
    const char* A;
    const char* B;
    bool Same;
  } Cases[] = {
      {"", "", true},          {"abc", "ABC", true},   {"Straße", "STRASSE", false},
      {"ÉCOLE", "école", true}, {"Ωmega", "ωMEGA", true}, {"abc", "abcd", false},
      {"a\xff", "A\xff", true}, {"a\xff", "a\xfe", false},
  };
  for (const auto& C : Cases) EXPECT_EQ(SameTextIgnoringCase(C.A, C.B), C.Same) << C.A << " vs " << C.B;
}

}  // namespace
