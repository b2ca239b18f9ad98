// The window while it polls: it handles what comes while a read waits, runs
// one cycle at a time, ends at once when closed, and tells assistive
// technology what each of its parts is.

#include <gtest/gtest.h>
#include <termios.h>

#include <QAccessible>
#include <QApplication>
#include <QCloseEvent>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "linekit/frame_oracle.h"
#include "linekit/line_clock.h"
#include "linekit/pty_pair.h"
#include "linekit/reader_line.h"
#include "tests/support/test_processes.h"
#include "tests/support/window_fixture.h"
#include "transponder/monotonic_clock.h"
#include "transponder/serial_link.h"
#include "window/qt_message_pump.h"

using linekit::MonotonicMs;
using linekit::SleepMs;
using linekit::ValidFrame;

namespace {

const std::string kNoTransponder = "kein Transponder im Feld";

// A timer that notes when it fires; the longest gap between firings is the
// longest the event loop was held.
struct Heartbeat {
  explicit Heartbeat(int everyMs = 20) {
    QObject::connect(&timer, &QTimer::timeout, [this] {
      const double now = MonotonicMs();
      if (last > 0) longestGapMs = std::max(longestGapMs, now - last);
      last = now;
      if (onBeat) onBeat();
    });
    timer.start(everyMs);
  }
  QTimer timer;
  double last = 0;
  double longestGapMs = 0;
  std::function<void()> onBeat;
};

}  // namespace

TEST_F(WindowTest, HandlesEventsWhileASilentReaderIsReadAndCyclesFollowOneAnother) {
  WriteSettings("Port=2");  // a silent reader: each cycle is one 810 ms read
  ShowAndWaitForPort();
  std::vector<double> cycleEnds;
  Heartbeat heartbeat;
  // Each cycle sets the status as it ends; the mark shows the next one's end.
  heartbeat.onBeat = [&] {
    if (Status() != kNoTransponder) return;
    cycleEnds.push_back(MonotonicMs());
    form->Panel1->setText("marked");
  };
  Spin(3500);
  std::cout << "longest the window was held: " << heartbeat.longestGapMs << " ms" << std::endl;
  // Half a silent read: a busy machine holds the window up for less than
  // that, a read that held the event loop would hold it most of 810 ms.
  EXPECT_LT(heartbeat.longestGapMs, 400.0) << "a read held the event loop (a silent one is 810 ms)";

  ASSERT_GE(cycleEnds.size(), 3u);
  std::vector<double> apart;
  for (size_t i = 1; i < cycleEnds.size(); ++i) apart.push_back(cycleEnds[i] - cycleEnds[i - 1]);
  std::sort(apart.begin(), apart.end());
  // A tick that falls due during a cycle runs the next one when it returns:
  // 810 ms apart, not on the next tick after it (1000 ms).
  EXPECT_GT(apart.front(), 780.0);
  EXPECT_LT(apart[apart.size() / 2], 930.0) << "a tick that fell due during a cycle was lost";
}

TEST_F(WindowTest, TicksDuringAReadStartNoSecondCycleOnTheLine) {
  WriteSettings("Port=2");
  ShowAndWaitForPort();
  // Stray ticks all the time, also while a read waits; a second cycle on
  // the line would take one half of the frame and leave the other.
  Heartbeat heartbeat(5);
  std::vector<std::string> seen;
  heartbeat.onBeat = [&] {
    form->Timer1Timer();
    if (seen.empty() || seen.back() != Status()) seen.push_back(Status());
  };
  Spin(500);
  std::thread player([this] {
    reader.WritePaced({0x12, 0x34, 0x56});
    SleepMs(15);
    reader.WritePaced({0x78, 0x9A, 0x92});
  });
  const bool shown = WaitUntil([this] { return Status() == "Daten OK"; }, 3000);
  player.join();
  EXPECT_TRUE(shown);
  EXPECT_EQ(Data(), "12 34 56 78 9A");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "Fehler"), 0) << "the frame was split between two cycles";
}

// A low-priority event (a repaint is one) that waits behind the queued call
// that starts a cycle is handled during the cycle's read, not after it.
TEST_F(WindowTest, EventsPostedBeforeAReadAreHandledDuringIt) {
  WriteSettings("Port=2");
  ShowAndWaitForPort();
  form->Timer1->stop();
  Spin(900);  // the cycle under way, if any, is over
  struct Recorder : QObject {
    double at = 0;
    bool event(QEvent* e) override {
      if (e->type() != QEvent::User) return QObject::event(e);
      at = MonotonicMs();
      return true;
    }
  } recorder;
  QMetaObject::invokeMethod(
      form.get(),
      [this, &recorder] {
        // Queued behind the next cycle, which its normal priority puts first.
        QCoreApplication::postEvent(&recorder, new QEvent(QEvent::User), Qt::LowEventPriority);
        QMetaObject::invokeMethod(form.get(), &TForm1::Timer1Timer, Qt::QueuedConnection);
      },
      Qt::QueuedConnection);
  const double posted = MonotonicMs();
  ASSERT_TRUE(WaitUntil([&] { return recorder.at > 0; }, 3000));
  EXPECT_LT(recorder.at - posted, 300.0) << "it waited for the read (810 ms) to end";
}

// Every way of closing the window, while a cycle waits in a silent read.
enum class CloseWay { kEndeClicked, kEndeByEnter, kCloseBox };
const char* CloseWayName(CloseWay way) {
  switch (way) {
    case CloseWay::kEndeClicked:
      return "EndeClicked";
    case CloseWay::kEndeByEnter:
      return "EndeByEnter";
    default:
      return "CloseBox";
  }
}
void PrintTo(CloseWay way, std::ostream* os) { *os << CloseWayName(way); }

class ClosingDuringARead : public WindowTest, public ::testing::WithParamInterface<CloseWay> {};

TEST_P(ClosingDuringARead, EndsAtOnceAndGivesTheDeviceBack) {
  WriteSettings("Port=2");
  termios before{};
  ASSERT_EQ(tcgetattr(reader.Keeper(), &before), 0);
  ShowAndWaitForPort();
  bool closed = false;
  // Half a second on, the first cycle (from 200 ms) waits in its read. The
  // time counts from when the close is due: a held event loop takes it late.
  const double dueAt = MonotonicMs() + 500;
  QTimer::singleShot(500, form.get(), [&] {
    closed = true;
    switch (GetParam()) {
      case CloseWay::kEndeClicked:
        QTest::mouseClick(form->Button1, Qt::LeftButton);
        break;
      case CloseWay::kEndeByEnter:
        QTest::keyClick(form->Button1, Qt::Key_Return);
        break;
      case CloseWay::kCloseBox: {
        // What the window system sends when its close box is clicked.
        QCloseEvent close;
        QCoreApplication::sendEvent(form->windowHandle(), &close);
        break;
      }
    }
  });
  EXPECT_EQ(RunApplication(), 0);
  const double tookMs = MonotonicMs() - dueAt;
  EXPECT_TRUE(closed);
  EXPECT_LT(tookMs, 300.0) << "the read was waited out";
  EXPECT_FALSE(form->isVisible());

  form.reset();  // as when main returns
  testing_support::ExpectLineGivenBack(reader, before, lockDir);
}

INSTANTIATE_TEST_SUITE_P(Ways, ClosingDuringARead,
                         ::testing::Values(CloseWay::kEndeClicked, CloseWay::kEndeByEnter, CloseWay::kCloseBox),
                         [](const auto& info) { return std::string(CloseWayName(info.param)); });

TEST_F(WindowTest, EndeIsReachedWithTabAndPressedByItsKeys) {
  for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) {
    WriteSettings("Port=5");
    MakeForm();
    form->show();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    form->Edit1->setFocus();
    QTest::keyClick(form->Edit1, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), form->Button1) << "Tab from the data field leads to Ende";
    QTest::keyClick(QApplication::focusWidget(), key);
    EXPECT_FALSE(form->isVisible()) << "key " << key;
    form.reset();
  }
}

TEST_F(WindowTest, AssistiveTechnologyKnowsEachPartByRoleAndName) {
  WriteSettings("Port=5");
  MakeForm();
  form->show();
  struct Case {
    QWidget* part;
    QAccessible::Role role;
    std::string name;
  };
  const Case cases[] = {
      {form.get(), QAccessible::Window, "NORQ-RO Demo V1.0"},
      {form->Edit1, QAccessible::EditableText, "Transponderdaten:"},  // named by its label
      {form->Panel1, QAccessible::StatusBar, kNoTransponder},
      {form->Button1, QAccessible::Button, "Ende"},
  };
  for (const Case& c : cases) {
    QAccessibleInterface* part = QAccessible::queryAccessibleInterface(c.part);
    ASSERT_NE(part, nullptr) << c.part->objectName().toStdString();
    EXPECT_EQ(part->role(), c.role) << c.name;
    EXPECT_EQ(part->text(QAccessible::Name).toStdString(), c.name);
  }
  QAccessibleInterface* field = QAccessible::queryAccessibleInterface(form->Edit1);
  const auto labels = field->relations(QAccessible::Label);
  ASSERT_EQ(labels.size(), 1);
  EXPECT_EQ(labels.front().first->object(), form->Label1);
  // The status bar reads as the status line shows.
  form->Panel1->setText("Fehler");
  EXPECT_EQ(QAccessible::queryAccessibleInterface(form->Panel1)->text(QAccessible::Name).toStdString(), "Fehler");
}

// The wait a read hands to the window: events are handled while the line is quiet.
TEST_F(WindowTest, WaitForLineHandlesEventsUntilTheLineHasSomething) {
  int beats = 0;
  QTimer beat;
  QObject::connect(&beat, &QTimer::timeout, [&] { ++beats; });
  beat.start(10);

  double t0 = MonotonicMs();
  EXPECT_EQ(shell::WaitForLine(reader.Keeper(), 200), 0);
  const double silentMs = MonotonicMs() - t0;
  EXPECT_GE(silentMs, 199.0);
  EXPECT_LT(silentMs, 400.0);
  EXPECT_GE(beats, 8) << "events were held while the line was quiet";

  std::thread writer([this] {
    SleepMs(50);
    reader.Write({0x01});
  });
  t0 = MonotonicMs();
  EXPECT_EQ(shell::WaitForLine(reader.Keeper(), 800), 1);
  const double readableMs = MonotonicMs() - t0;
  writer.join();
  EXPECT_LT(readableMs, 400.0) << "the byte did not end the wait";

  bool givenUp = false;
  QTimer::singleShot(30, [&] { givenUp = true; });
  t0 = MonotonicMs();
  uint8_t byte = 0;
  ASSERT_EQ(read(reader.Keeper(), &byte, 1), 1);  // the line is quiet again
  EXPECT_EQ(shell::WaitForLine(reader.Keeper(), 800, [&] { return givenUp; }), -1);
  EXPECT_LT(MonotonicMs() - t0, 400.0);
}

// The window's wait for the line tells only that bytes came. Held up by an
// event handler past its time while a byte came, it runs out with the byte
// waiting unseen: the link must not take that for a look at the line, or the
// byte would date from after it, and a quiet before it would be proven that
// the line never had.
TEST(QtMessagePumpOnALine, AWaitHeldUpPastItsTimeIsNoLookAtTheLine) {
  linekit::ReaderLine line;
  ASSERT_EQ(line.Open(), 0) << line.link.LastError();
  shell::QtMessagePump pump;
  uint8_t buffer[transponder::SerialLink::kMaxRead];
  ASSERT_EQ(line.link.ReadFor(buffer, transponder::SerialLink::kMaxRead, 60, pump), 0);  // the opening's quiet seen
  int64_t writtenNs = 0;
  QTimer::singleShot(5, [&] {
    writtenNs = transponder::MonotonicNs();
    line.pty.Write({0x42});
    SleepMs(80);  // the window held up past the wait's end
  });
  int n = line.link.ReadFor(buffer, transponder::SerialLink::kMaxRead, 40, pump);
  if (n == 0) n = line.link.ReadFor(buffer, transponder::SerialLink::kMaxRead, 40, pump);
  ASSERT_EQ(n, 1);
  ASSERT_GT(writtenNs, 0);
  EXPECT_LE(line.link.Timeline().LastRead().firstAfterNs, writtenNs);
}
