// Link objects inside one process: lifetimes that only show here, and the
// serialisation of sends from many threads. The protocol between processes
// is in LinkProcessTest.cpp.
#include "common/IpcThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/MessageKinds.h"
#include "platform/Threads.h"
#include "tests/common/LinkTestSupport.h"

namespace tov {
namespace {

class IpcThreadsTest : public ::testing::Test {
 protected:
  test::PrivateLinkDir dir_;
};

// A monitor whose link thread has reached its loop, so that what a case sends
// next does not race its start-up; none if that was not seen in time.
TIPCThread::Owned<TIPCMonitor> MonitorInItsLoop() {
  auto monitor = TIPCMonitor::Create(1000, "Monitor");
  monitor->Activate();
  TIPCEvent(nullptr, "MONITOR_EVENT", false).SignalID(evClientStop, 0);
  if (!test::WaitForTrace("   Monitor: Event Signaled: evClientStop")) return nullptr;
  return monitor;
}

// A client whose deletion the test can see.
std::atomic<bool> g_probe_deleted{false};
class ProbeClient : public TIPCClient {
 public:
  using TIPCClient::TIPCClient;

 protected:
  ~ProbeClient() override { g_probe_deleted = true; }
};

TEST_F(IpcThreadsTest, LinkObjectsWhoseThreadNeverStartedAreFreed) {
  g_probe_deleted = false;
  TIPCThread::Create<ProbeClient>(1, "never activated").reset();
  EXPECT_TRUE(g_probe_deleted);

  TClientDirectory directory(6);
  for (int32_t id = 1; id <= 6; ++id) directory.AddClient(id, "x");
  g_probe_deleted = false;
  auto seventh = TIPCThread::Create<ProbeClient>(7, "seventh");
  EXPECT_THROW(seventh->Activate(), Exception);
  EXPECT_EQ(seventh->State(), stInactive);
  seventh.reset();
  EXPECT_TRUE(g_probe_deleted);
  for (int32_t id = 1; id <= 6; ++id) directory.RemoveClient(id);

  auto first = TIPCMonitor::Create(100, "Monitor");
  first->Activate();
  auto second = TIPCMonitor::Create(200, "Monitor");
  EXPECT_THROW(second->Activate(), EMonitorActive);
  EXPECT_EQ(second->State(), stInactive);
  second.reset();
  EXPECT_EQ(directory.GetMonitorID(), 100);
}

// Monitor and client in this process, attached.
struct AttachedPair {
  TIPCThread::Owned<TIPCMonitor> monitor = TIPCMonitor::Create(1000, "Monitor");
  TIPCThread::Owned<TIPCClient> client;
  std::mutex mutex;
  std::vector<TIPCEventData> received;

  template <class Client = TIPCClient>
  void Attach(std::function<void(const TIPCEventData&)> on_client_signal = nullptr) {
    monitor->SetOnSignal([this](TIPCThread*, const TIPCEventData& d) {
      std::lock_guard<std::mutex> lock(mutex);
      received.push_back(d);
    });
    monitor->Activate();
    // Once the monitor's thread is in its loop the client is attached
    // without racing the monitor's own start-up.
    TIPCEvent(nullptr, "MONITOR_EVENT", false).SignalID(evClientStop, 0);
    ASSERT_TRUE(test::WaitForTrace("   Monitor: Event Signaled: evClientStop"));
    client = TIPCThread::Create<Client>(2000, "client");
    if (on_client_signal) client->SetOnSignal([=](TIPCThread*, const TIPCEventData& d) { on_client_signal(d); });
    client->Activate();
    ASSERT_TRUE(test::WaitUntil([&] { return monitor->State() == stConnected && client->State() == stConnected; }));
  }
  size_t Received() {
    std::lock_guard<std::mutex> lock(mutex);
    return received.size();
  }
};

// Kinds of the tests' own, which no program sends.
constexpr int32_t kLastRecordKind = 99;  // ends a run of records
constexpr int32_t kHoldKind = 98;        // the handler holds the link thread until let go
constexpr int32_t kThrowingKind = 1;     // the handler raises on it

TIPCEventData Make(int32_t kind, std::string text) {
  TIPCEventData d;
  d.Kind = kind;
  d.Text = text;
  return d;
}

TEST_F(IpcThreadsTest, SendsFromManyThreadsAtOnceAreNeverTorn) {
  AttachedPair link;
  link.Attach();
  std::vector<std::thread> senders;
  for (int t = 0; t < 16; ++t) {
    senders.emplace_back([&, t] {
      // Every record's text is its kind's digit over the whole room.
      TIPCEventData d = Make(t % 10, std::string(255, static_cast<char>('0' + t % 10)));
      for (int i = 0; i < 2000; ++i) link.client->SignalMonitor(d);
    });
  }
  for (auto& s : senders) s.join();
  link.client->SignalMonitor(Make(kLastRecordKind, "last"));
  ASSERT_TRUE(test::WaitUntil([&] {
    std::lock_guard<std::mutex> lock(link.mutex);
    return !link.received.empty() && link.received.back().Kind == kLastRecordKind;
  }));
  std::lock_guard<std::mutex> lock(link.mutex);
  for (const TIPCEventData& d : link.received) {
    if (d.Kind == kLastRecordKind) continue;
    ASSERT_EQ(d.Text, std::string(255, static_cast<char>('0' + d.Kind)));
  }
}

// A page report is followed at once by the heartbeat; the one-slot block
// must not lose the first to the second. A record may be lost only where a
// send's wait for the one before it to be taken ran out (kHandOverWait: the
// monitor's link thread not scheduled in time on a loaded machine); a round
// with a send that took that long proves nothing and is run again.
TEST_F(IpcThreadsTest, RecordsSentBackToBackAllArrive) {
  AttachedPair link;
  link.Attach();
  int rounds = 0;
  bool proved = false;
  while (!proved && rounds < 10) {
    ++rounds;
    const size_t before = link.Received();
    bool waited_out = false;
    auto send = [&](int32_t kind, const std::string& text) {
      const auto began = std::chrono::steady_clock::now();
      link.client->SignalMonitor(Make(kind, text));
      waited_out = waited_out || std::chrono::steady_clock::now() - began >= TIPCEvent::kHandOverWait;
    };
    for (int i = 0; i < 500; ++i) {
      send(KindUrlOk, "");
      send(KindThreadCount, "1");
    }
    // Nothing follows the round's last record, so it cannot be lost.
    send(kLastRecordKind, "last");
    ASSERT_TRUE(test::WaitUntil([&] {
      std::lock_guard<std::mutex> lock(link.mutex);
      return link.received.size() > before && link.received.back().Kind == kLastRecordKind;
    }));
    if (waited_out) continue;
    proved = true;
    std::lock_guard<std::mutex> lock(link.mutex);
    ASSERT_EQ(link.received.size() - before, 1001u) << "round " << rounds;
    for (size_t i = 0; i < 1000; ++i) {
      EXPECT_EQ(link.received[before + i].Kind, i % 2 == 0 ? KindUrlOk : KindThreadCount) << i;
    }
  }
  EXPECT_TRUE(proved) << "in each of " << rounds << " rounds a send waited out its hand-over";
}

TEST_F(IpcThreadsTest, ReportsSentDuringTheAttachDoNotSpoilIt) {
  // The crawler's heartbeat starts with its link: a report sent while the
  // client answers the attach must not take the answer's place, or the
  // monitor stays unattached while the client believes it is attached.
  for (int round = 0; round < 20; ++round) {
    // Every link object of the last round is gone, and the trace with them.
    auto monitor = MonitorInItsLoop();
    ASSERT_NE(monitor, nullptr) << "round " << round;
    auto client = TIPCThread::Create<TIPCClient>(2000, "client");
    std::atomic<bool> stop{false};
    std::vector<std::thread> reporters;
    for (int t = 0; t < 4; ++t) {
      reporters.emplace_back([&] {
        for (int after = 0; !stop && after < 20;) {
          if (client->State() == stConnected) ++after;
          client->SignalMonitor(Make(KindThreadCount, "0"));
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
    }
    client->Activate();
    const bool attached = test::WaitUntil([&] { return monitor->CurrentClientID() == 2000; }, 5000);
    stop = true;
    for (auto& r : reporters) r.join();
    ASSERT_TRUE(attached) << "round " << round;
    client.reset();
    monitor.reset();
  }
}

// A client that answers the attach request for it itself, answer_delay_ms
// after it, and then, each time it wakes on "CLIENT_EVENT", takes its time before it
// copies the block: a crawler whose link thread is slow to be scheduled, say.
// With stray_first, a record that is no answer reaches the monitor first, as
// the late wake-up of a record taken already does.
struct SlowClient {
  static constexpr int32_t kId = 2000;
  TClientDirectory directory{6};
  TIPCEvent connect{nullptr, "CONNECT_EVENT", true};
  TIPCEvent client_event{nullptr, "CLIENT_EVENT", false};
  TIPCEvent monitor_event{nullptr, "MONITOR_EVENT", false};
  std::vector<TIPCSharedEvent> taken;  // read only after Join
  std::thread thread;

  explicit SlowClient(uint32_t copy_delay_ms, bool stray_first = false, uint32_t answer_delay_ms = 0) {
    directory.AddClient(kId, "slow");
    thread = std::thread([this, copy_delay_ms, stray_first, answer_delay_ms] {
      if (!AttachRequested()) return;
      RealSleep(answer_delay_ms);
      connect.Reset();
      if (stray_first) {
        monitor_event.SignalID(evClientStart, kId);
        RealSleep(200);
      }
      TIPCEventData answer;
      answer.Kind = KindAttachOk;
      monitor_event.SignalRecord(evClientAttach, kId, answer);
      // Until the monitor detaches.
      while (client_event.Wait(10000)) {
        RealSleep(copy_delay_ms);
        taken.push_back(client_event.TakeBlock());
        if (taken.back().EventKind == evMonitorDetach) break;
      }
    });
  }
  // Up to 10 s; a request for another client stays set for it.
  bool AttachRequested() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (connect.Wait(100) && connect.ReadBlock().ID == kId) return true;
      RealSleep(20);
    }
    return false;
  }
  void Join() {
    if (thread.joinable()) thread.join();
  }
  ~SlowClient() {
    Join();
    directory.RemoveClient(kId);
  }
};

TEST_F(IpcThreadsTest, TheExitRecordReachesASlowClientBeforeTheDetachThatFollowsIt) {
  auto monitor = MonitorInItsLoop();
  ASSERT_NE(monitor, nullptr);
  SlowClient client(300);
  client.monitor_event.SignalID(evClientStart, SlowClient::kId);
  ASSERT_TRUE(test::WaitUntil([&] { return monitor->CurrentClientID() == SlowClient::kId; }));

  // What the monitor's exit does: the exit record, the wait for the client
  // to take it, then the detach of the link monitor going away.
  monitor->SignalClient(Make(KindExit, "3"));
  EXPECT_TRUE(monitor->WaitClientTook(5000));
  monitor.reset();
  client.Join();

  ASSERT_EQ(client.taken.size(), 2u);
  EXPECT_EQ(client.taken[0].EventKind, evMonitorSignal);
  EXPECT_EQ(client.taken[0].ID, SlowClient::kId);
  EXPECT_EQ(client.taken[0].Data.Kind, KindExit);
  EXPECT_EQ(client.taken[0].Data.Text, std::string("3"));
  EXPECT_EQ(client.taken[1].EventKind, evMonitorDetach);
}

TEST_F(IpcThreadsTest, ARecordThatIsNoAnswerDoesNotEndTheAttach) {
  // Taken for a failed attach, it left the client attached and deaf to the
  // next attach request, and this monitor unattached for good.
  auto monitor = MonitorInItsLoop();
  ASSERT_NE(monitor, nullptr);
  SlowClient client(0, /*stray_first=*/true);
  client.monitor_event.SignalID(evClientStart, SlowClient::kId);
  EXPECT_TRUE(test::WaitUntil([&] { return monitor->CurrentClientID() == SlowClient::kId; }, 5000));
  // The stray and the answer came inside the wait: the loop saw neither.
  EXPECT_EQ(test::TraceCount("   Monitor: Event Signaled: evClientStart"), 1) << "the stray came after the wait";
  EXPECT_EQ(test::TraceCount("   Monitor: ConnectToClient Successful"), 1) << "the answer came after the wait";
  monitor.reset();
  client.Join();
}

TEST_F(IpcThreadsTest, AnAttachAnswerThatComesAfterTheWaitStillAttaches) {
  // Ignored, it left the client attached and this monitor not: the client's
  // reports were dropped until its missed heartbeats had it killed.
  auto monitor = MonitorInItsLoop();
  ASSERT_NE(monitor, nullptr);
  SlowClient client(0, /*stray_first=*/false, TIPCThread::kHandshakeWaitMs + 1000);
  client.monitor_event.SignalID(evClientStart, SlowClient::kId);
  EXPECT_TRUE(test::WaitForTrace("   Monitor: Late attach answer taken: 7D0"));
  EXPECT_EQ(monitor->CurrentClientID(), SlowClient::kId);
  EXPECT_EQ(monitor->State(), stConnected);
  monitor.reset();
  client.Join();
  // The monitor going away detached it.
  ASSERT_FALSE(client.taken.empty());
  EXPECT_EQ(client.taken.back().EventKind, evMonitorDetach);
}

// The monitor asks a client that never answers (dead, but still in the
// directory as 3000) to attach; client 2000 starts during that wait.
struct StartDuringAnAttachWait {
  TIPCThread::Owned<TIPCMonitor> monitor = MonitorInItsLoop();
  TClientDirectory directory{TIPCThread::kMaxClients};
  TIPCThread::Owned<TIPCClient> client;

  // Returns once the monitor has attached client 2000, whose start the
  // wait took: only the dead one's start reached the loop.
  void Run() {
    ASSERT_NE(monitor, nullptr);
    directory.AddClient(3000, "dead");
    TIPCEvent(nullptr, "MONITOR_EVENT", false).SignalID(evClientStart, 3000);
    ASSERT_TRUE(test::WaitForTrace("   Monitor: Sending evMonitorAttach: BB8"));
    client = TIPCThread::Create<TIPCClient>(2000, "client");
    client->Activate();
    ASSERT_TRUE(test::WaitUntil([&] { return monitor->CurrentClientID() == 2000; }, 10000));
    ASSERT_TRUE(test::WaitUntil([&] { return client->State() == stConnected; }, 10000));
    ASSERT_EQ(test::TraceCount("   Monitor: Event Signaled: evClientStart"), 1) << "the start came after the wait";
  }
  ~StartDuringAnAttachWait() {
    directory.RemoveClient(3000);
    client.reset();
    monitor.reset();
  }
};

TEST_F(IpcThreadsTest, AClientThatStartsWhileTheMonitorWaitsOnAnotherIsAttached) {
  // Its start, taken by the wait, was dropped, and it was never attached.
  StartDuringAnAttachWait link;
  link.Run();
}

TEST_F(IpcThreadsTest, EveryStartThatAWaitTookIsHandled) {
  // Without AutoConnect the monitor attaches a client that starts while it
  // has none. Two start while it waits for a dead one's answer: 2000, which
  // answers, then 3001, gone at once. With only the last start kept, the
  // monitor asked 3001 alone and 2000 was never attached.
  auto monitor = MonitorInItsLoop();
  ASSERT_NE(monitor, nullptr);
  monitor->SetAutoConnect(false);
  TClientDirectory directory(TIPCThread::kMaxClients);
  directory.AddClient(3000, "dead");
  SlowClient client(0);
  TIPCEvent monitor_event(nullptr, "MONITOR_EVENT", false);
  monitor_event.SignalID(evClientStart, 3000);
  ASSERT_TRUE(test::WaitForTrace("   Monitor: Sending evMonitorAttach: BB8"));
  for (int32_t id : {SlowClient::kId, 3001}) {
    monitor_event.SignalRecord(evClientStart, id, TIPCEventData());
    ASSERT_TRUE(monitor_event.WaitTaken(10000));
  }
  EXPECT_TRUE(test::WaitUntil([&] { return monitor->CurrentClientID() == SlowClient::kId; }));
  EXPECT_EQ(test::TraceCount("   Monitor: Event Signaled: evClientStart"), 1) << "a start came after the wait";
  directory.RemoveClient(3000);
  monitor.reset();
  client.Join();
}

TEST_F(IpcThreadsTest, AKeptStartIsHandledOnce) {
  // Handled again on each pass, it took the monitor back from a client that
  // started later, or held the loop so that such a start was never read.
  StartDuringAnAttachWait link;
  link.Run();
  if (HasFatalFailure()) return;
  auto later = TIPCThread::Create<TIPCClient>(2001, "later");
  later->Activate();
  EXPECT_TRUE(
      test::WaitUntil([&] { return link.monitor->CurrentClientID() == 2001 && later->State() == stConnected; }));
  // A pass of the loop after it leaves the monitor there.
  const int passes = test::TraceCount("   Monitor: Event Signaled: evClientStop");
  TIPCEvent(nullptr, "MONITOR_EVENT", false).SignalID(evClientStop, 0);
  ASSERT_TRUE(test::WaitForTrace("   Monitor: Event Signaled: evClientStop", passes + 1));
  EXPECT_EQ(link.monitor->CurrentClientID(), 2001);
  later.reset();
}

struct LateAnswerCase {
  const char* name;
  bool attached;    // a live client is attached when the answer comes
  bool registered;  // the late answerer is still in the directory
  int32_t kind;     // the answer's record kind
};

void PrintTo(const LateAnswerCase& c, std::ostream* os) { *os << c.name; }

class LateAnswerTest : public IpcThreadsTest, public ::testing::WithParamInterface<LateAnswerCase> {};

// An attach answer of client 3000 that reaches the loop (as one that comes
// after the wait for it does) but must not attach: the monitor stays as it
// was. Taken while attached to another, it switched without detaching that
// one, whose reports were then dropped; taken from a client gone from the
// directory, or as a failed answer, it attached a client that is none.
TEST_P(LateAnswerTest, ALateAttachAnswerThatMustNotAttachLeavesTheMonitorAsItWas) {
  const LateAnswerCase& c = GetParam();
  auto monitor = MonitorInItsLoop();
  ASSERT_NE(monitor, nullptr);
  TClientDirectory directory(TIPCThread::kMaxClients);
  if (c.registered) directory.AddClient(3000, "late");
  TIPCThread::Owned<TIPCClient> live;
  if (c.attached) {
    live = TIPCThread::Create<TIPCClient>(2000, "live");
    live->Activate();
    ASSERT_TRUE(test::WaitUntil([&] { return monitor->CurrentClientID() == 2000 && live->State() == stConnected; }));
  }
  const int32_t before = monitor->CurrentClientID();

  TIPCEvent monitor_event(nullptr, "MONITOR_EVENT", false);
  TIPCEventData answer;
  answer.Kind = c.kind;
  monitor_event.SignalRecord(evClientAttach, 3000, answer);
  ASSERT_TRUE(monitor_event.WaitTaken(10000));
  ASSERT_TRUE(test::WaitForTrace("   Monitor: Event Signaled: evClientAttach")) << "the answer did not reach the loop";
  // The next pass begins once that one has ended.
  const int passes = test::TraceCount("   Monitor: Event Signaled: evClientStop");
  monitor_event.SignalID(evClientStop, 0);
  ASSERT_TRUE(test::WaitForTrace("   Monitor: Event Signaled: evClientStop", passes + 1));
  EXPECT_EQ(monitor->CurrentClientID(), before);
  EXPECT_EQ(monitor->State(), c.attached ? stConnected : stActive);
  directory.RemoveClient(3000);
  live.reset();
  monitor.reset();
}

INSTANTIATE_TEST_SUITE_P(Answers, LateAnswerTest,
                         ::testing::Values(LateAnswerCase{"WhileAttachedToAnother", true, true, KindAttachOk},
                                           LateAnswerCase{"FromAClientGoneFromTheDirectory", false, false,
                                                          KindAttachOk},
                                           LateAnswerCase{"ThatSaysTheAttachFailed", false, true, KindNone}),
                         [](const auto& info) { return std::string(info.param.name); });

// A monitor that attached clients 2002, 2001 and 2000 in turn: it is attached
// to 2000, the others wait unattached. The link thread of 2000 can be held in
// its handler, and a detach request sent to it then waits unanswered, with
// the monitor's wait for the answer, until the case lets it go. The monitor's
// handler keeps what it is given and raises on kThrowingKind.
struct ThreeClients {
  static constexpr int32_t kHeld = 2000;
  static constexpr int32_t kNext = 2001;
  static constexpr int32_t kOther = 2002;
  TIPCThread::Owned<TIPCMonitor> monitor = MonitorInItsLoop();
  std::vector<TIPCThread::Owned<TIPCClient>> clients;
  std::atomic<bool> held{false};
  std::atomic<bool> let_go{false};
  std::mutex mutex;
  std::vector<TIPCEventData> received;

  void Start() {
    ASSERT_NE(monitor, nullptr);
    monitor->SetOnSignal([this](TIPCThread*, const TIPCEventData& d) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back(d);
      }
      if (d.Kind == kThrowingKind) throw EConvertError("'x' is not a valid integer value");
    });
    for (int32_t id : {kOther, kNext, kHeld}) {
      clients.push_back(TIPCThread::Create<TIPCClient>(id, "client"));
      TIPCClient* client = clients.back().get();
      client->SetOnSignal([this](TIPCThread*, const TIPCEventData& d) {
        if (d.Kind != kHoldKind) return;
        held = true;
        while (!let_go) RealSleep(5);
      });
      client->Activate();
      ASSERT_TRUE(test::WaitUntil([&] { return monitor->CurrentClientID() == id && client->State() == stConnected; }));
    }
  }
  TIPCClient& Held() { return *clients.back(); }
  size_t Received() {
    std::lock_guard<std::mutex> lock(mutex);
    return received.size();
  }
  ~ThreeClients() {
    let_go = true;
    clients.clear();
    monitor.reset();
  }
};

// What a case lands in the monitor's wait for a detach answer.
enum class Landed { kReport, kRaisingReport, kStart };

struct DetachWaitCase {
  const char* name;
  std::vector<Landed> landed;
  int32_t ends_on;   // the client the monitor is attached to in the end
  size_t delivered;  // records the monitor's handler got
};

void PrintTo(const DetachWaitCase& c, std::ostream* os) { *os << c.name; }

class DetachWaitTest : public IpcThreadsTest, public ::testing::WithParamInterface<DetachWaitCase> {};

// The monitor switches from the held client to the next; while it waits for
// the held one's detach answer, the case sends records as that client and as
// a starting one. Each is taken before the held client answers, and the
// answer is then taken by the wait (no "Error waiting" line), so each came
// inside the wait. Taken for the answer, the first failed the detach: the
// live client lost its directory entry, its reports were lost and the start
// dropped.
TEST_P(DetachWaitTest, RecordsThatComeWhileASwitchWaitsForTheDetachAnswerAreKept) {
  const DetachWaitCase& c = GetParam();
  ThreeClients link;
  link.Start();
  if (HasFatalFailure()) return;
  link.monitor->SignalClient(Make(kHoldKind, ""));
  ASSERT_TRUE(test::WaitUntil([&] { return link.held.load(); }));
  link.monitor->SetCurrentClient(ThreeClients::kNext);
  ASSERT_TRUE(test::WaitForTrace("   Monitor: Sending evMonitorDetach: 7D0"));

  TIPCEvent monitor_event(nullptr, "MONITOR_EVENT", false);
  int raised = 0;
  for (Landed record : c.landed) {
    if (record == Landed::kStart) {
      monitor_event.SignalRecord(evClientStart, ThreeClients::kOther, TIPCEventData());
    } else {
      raised += record == Landed::kRaisingReport ? 1 : 0;
      link.Held().SignalMonitor(Make(record == Landed::kReport ? KindUrlOk : kThrowingKind, "x"));
    }
    ASSERT_TRUE(monitor_event.WaitTaken(10000));
  }
  link.let_go = true;

  EXPECT_TRUE(test::WaitUntil([&] { return link.monitor->CurrentClientID() == c.ends_on; }));
  EXPECT_EQ(test::TraceCount("   Monitor: Error waiting for client to detach: 7D0"), 0);
  EXPECT_GE(TClientDirectory(TIPCThread::kMaxClients).IndexOf(ThreeClients::kHeld), 0);
  EXPECT_EQ(link.Received(), c.delivered);
  EXPECT_EQ(test::TraceCount("   Monitor: Exception raised in Thread Handler: 'x' is not a valid integer value at 0"),
            raised);
}

INSTANTIATE_TEST_SUITE_P(
    Records, DetachWaitTest,
    ::testing::Values(
        DetachWaitCase{"Reports", {Landed::kReport, Landed::kReport, Landed::kReport}, ThreeClients::kNext, 3},
        DetachWaitCase{"AReportWhoseHandlerRaises", {Landed::kRaisingReport, Landed::kReport}, ThreeClients::kNext, 2},
        // The start is handled once the switch is over: the monitor
        // moves on to the client that started.
        DetachWaitCase{"AnotherClientsStart", {Landed::kStart}, ThreeClients::kOther, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IpcThreadsTest, ExceptionInAHandlerIsTracedAndTheLoopGoesOn) {
  AttachedPair link;
  link.Attach([](const TIPCEventData& d) {
    if (d.Kind == kThrowingKind) throw EConvertError("'x' is not a valid integer value");
  });
  link.monitor->SignalClient(Make(kThrowingKind, "x"));
  ASSERT_TRUE(test::WaitForTrace("  000007D0: Exception raised in Thread Handler: 'x' is not a valid integer value at 0"));
  link.client->SignalMonitor(Make(KindUrlOk, ""));
  EXPECT_TRUE(test::WaitUntil([&] { return link.Received() == 1; }));
}

TEST_F(IpcThreadsTest, ThreadThatDoesNotEndInTimeIsLeftWithWhatItUses) {
  std::atomic<bool> in_handler{false};
  std::atomic<bool> release{false};
  AttachedPair link;
  link.Attach<ProbeClient>([&](const TIPCEventData&) {
    in_handler = true;
    while (!release) RealSleep(5);
  });
  link.monitor->SignalClient(Make(KindShowForm, ""));
  ASSERT_TRUE(test::WaitUntil([&] { return in_handler.load(); }));

  g_probe_deleted = false;
  link.client.reset();  // returns after 2000 ms with the handler still running
  EXPECT_FALSE(g_probe_deleted);
  release = true;
  // The thread finishes its exit, detaching from the monitor, and frees the object.
  EXPECT_TRUE(test::WaitUntil([&] { return g_probe_deleted.load(); }));
  EXPECT_TRUE(test::WaitUntil([&] { return link.monitor->State() == stActive; }));
}

}  // namespace
}  // namespace tov
