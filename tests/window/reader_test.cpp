#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFontInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <initializer_list>
#include <random>
#include <thread>

#include "linekit/frame_oracle.h"
#include "linekit/line_clock.h"
#include "linekit/pty_pair.h"
#include "tests/support/window_fixture.h"
#include "transponder/serial_link.h"

using linekit::ValidFrame;

namespace {
const std::string kNoTransponder = "kein Transponder im Feld";

// What a label shows of a text Qt takes for markup, as plain text.
std::string ShownText(const QString& text) {
  if (!Qt::mightBeRichText(text)) return text.toStdString();
  QTextDocument document;
  document.setHtml(text);
  return document.toPlainText().toStdString();
}

std::vector<uint8_t> DamagedFrame(std::vector<uint8_t> data) {
  std::vector<uint8_t> frame = ValidFrame(std::move(data));
  frame.back() ^= 0x01;
  return frame;
}
}  // namespace

TEST_F(WindowTest, StartsWithItsInitialTextsAndATickingTimer) {
  WriteSettings("Port=5");
  MakeForm();
  EXPECT_EQ(form->windowTitle().toStdString(), "NORQ-RO Demo V1.0");
  EXPECT_EQ(Data(), "00 00 00 00 00");
  EXPECT_EQ(Status(), kNoTransponder);
  EXPECT_EQ(form->Button1->text().toStdString(), "Ende");
  EXPECT_EQ(form->Label1->text().toStdString(), "Transponderdaten:");
  EXPECT_EQ(form->Label2->text().toStdString(), "Demo Transpondertechnik");
  EXPECT_TRUE(form->Timer1->isActive()) << "ticks from creation, before the window is shown";
  EXPECT_EQ(form->Timer1->interval(), 200);
}

TEST_F(WindowTest, CarriesTheProgramIcon) {
  WriteSettings("Port=5");
  MakeForm();
  // Drawn from the SVG: the first red block of the icon's data field.
  const QImage icon = form->windowIcon().pixmap(QSize(128, 128)).toImage();
  ASSERT_FALSE(icon.isNull()) << "no icon, or no SVG support to draw it";
  const QColor block = icon.pixelColor(icon.width() * 30 / 128, icon.height() * 66 / 128);
  EXPECT_GT(block.red(), 200);
  EXPECT_LT(block.green(), 40);
}

TEST_F(WindowTest, ValidFrameShowsItsDataAndDamagedFrameKeepsIt) {
  WriteSettings("Port=2");
  ShowAndWaitForPort();

  ASSERT_EQ(reader.Write(ValidFrame({0x12, 0x34, 0x56, 0x78, 0x9A})), 0);
  ASSERT_TRUE(WaitUntil([this] { return Status() == "Daten OK"; }));
  EXPECT_EQ(Data(), "12 34 56 78 9A");

  ASSERT_EQ(reader.Write(DamagedFrame({0x01, 0x02, 0x03, 0x04, 0x05})), 0);
  ASSERT_TRUE(WaitUntil([this] { return Status() == "Fehler"; }));
  EXPECT_EQ(Data(), "12 34 56 78 9A");

  // Silence afterwards changes only the status line.
  ASSERT_TRUE(WaitUntil([this] { return Status() == kNoTransponder; }));
  EXPECT_EQ(Data(), "12 34 56 78 9A");
}

TEST_F(WindowTest, TypedTextStaysUntilTheNextValidFrame) {
  WriteSettings("Port=2");
  ShowAndWaitForPort();
  form->Edit1->setFocus();
  form->Edit1->selectAll();
  QTest::keyClicks(form->Edit1, "hallo");
  ASSERT_EQ(Data(), "hallo");

  ASSERT_EQ(reader.Write(DamagedFrame({0xAA, 0xBB, 0xCC, 0xDD, 0xEE})), 0);
  ASSERT_TRUE(WaitUntil([this] { return Status() == "Fehler"; }));
  Spin(1000);  // silent cycles
  EXPECT_EQ(Data(), "hallo");

  ASSERT_EQ(reader.Write(ValidFrame({0xAA, 0xBB, 0xCC, 0xDD, 0xEE})), 0);
  ASSERT_TRUE(WaitUntil([this] { return Data() == "AA BB CC DD EE"; }));
  EXPECT_EQ(Status(), "Daten OK");
}

TEST_F(WindowTest, EndeEndsTheEventLoopAndFreesThePort) {
  WriteSettings("Port=2");
  ShowAndWaitForPort();
  QTimer::singleShot(300, form.get(), [this] { QTest::mouseClick(form->Button1, Qt::LeftButton); });
  EXPECT_EQ(RunApplication(), 0);
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(form->ExitStatus(), 0);

  form.reset();  // as when main returns
  transponder::SerialLink other(lockDir);
  EXPECT_EQ(other.Open(reader.SlavePath()), 0) << other.LastError();
}

// A root program that opens the line beside the window (root passes
// exclusive mode) clears the mode as it closes: the window sets it again
// between its cycles and says so.
TEST_F(WindowTest, ExclusiveModeClearedByAnotherProgramIsSetAgain) {
  WriteSettings("Port=2");
  ShowAndWaitForPort();
  ASSERT_EQ(linekit::ExclusiveMode(reader.Keeper()), 1);
  testing::internal::CaptureStderr();
  ASSERT_EQ(ioctl(reader.Keeper(), TIOCNXCL), 0);
  Spin(1200);  // a cycle on a silent line lasts 810 ms
  const std::string said = testing::internal::GetCapturedStderr();
  const int exclusive = linekit::ExclusiveMode(reader.Keeper());
  ASSERT_GE(exclusive, 0);
  EXPECT_EQ(exclusive, 1);
  EXPECT_EQ(said, "norq-demo: COM2 (" + reader.SlavePath() +
                      "): exclusive mode (TIOCEXCL) was cleared by another program; set again\n");
}

TEST_F(WindowTest, FailedStartUpShowsTheMessageThenCloses) {
  WriteSettings("Port=2");
  transponder::SerialLink holder(lockDir);
  ASSERT_EQ(holder.Open(reader.SlavePath()), 0) << holder.LastError();
  MakeForm();

  struct Seen {
    std::string title, text, button, informative, family;
    int buttons = 0;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool pollingBehindBox = false;
    int offCentre = -1;  // pixels between the box's centre and the screen's
  } seen;
  bool statusMarked = false;

  // Looks at the box while it is up: what it says, and whether poll cycles
  // still run behind it (they put back the status text the test overwrote).
  QTimer inspector;
  QObject::connect(&inspector, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    if (!statusMarked) {
      seen.title = box->windowTitle().toStdString();
      seen.text = box->text().toStdString();
      seen.informative = ShownText(box->informativeText());
      seen.family = QFontInfo(box->font()).family().toStdString();
      seen.icon = box->icon();
      seen.buttons = static_cast<int>(box->buttons().size());
      if (seen.buttons == 1) seen.button = box->buttons().front()->text().toStdString();
      seen.offCentre = (box->frameGeometry().center() - box->screen()->availableGeometry().center()).manhattanLength();
      form->Panel1->setText("marked");
      statusMarked = true;
      return;
    }
    if (Status() != kNoTransponder) return;
    seen.pollingBehindBox = true;
    QTest::mouseClick(box->buttons().front(), Qt::LeftButton);
  });
  inspector.start(50);

  testing::internal::CaptureStderr();
  form->show();
  EXPECT_EQ(RunApplication(), 0);
  const std::string errors = testing::internal::GetCapturedStderr();

  EXPECT_EQ(seen.title, "Information");
  EXPECT_EQ(seen.text,
            "Fehler beim \xC3\x96"
            "ffnen von COM2.\n"
            "Bitte tragen Sie in der Datei norq.ini die richtige Schnittstelle ein.");
  EXPECT_EQ(seen.icon, QMessageBox::Information);
  EXPECT_EQ(seen.buttons, 1);
  EXPECT_EQ(seen.button, "OK");
  EXPECT_TRUE(seen.pollingBehindBox);
  EXPECT_GE(seen.offCentre, 0);
  EXPECT_LE(seen.offCentre, 2) << "the box belongs in the middle of the screen";
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(form->ExitStatus(), 1);
  EXPECT_NE(errors.find("norq-demo: cannot open COM2 (" + reader.SlavePath() + "): "), std::string::npos) << errors;
  // What standard error says is in the box too, for a user who never sees it.
  const std::string why =
      "cannot open COM2 (" + reader.SlavePath() + "): in use by process " + std::to_string(getpid());
  EXPECT_EQ(seen.informative.rfind(why, 0), 0u) << seen.informative;
  EXPECT_NE(errors.find("norq-demo: " + why), std::string::npos) << errors;
  const bool listed = seen.informative.find("\nserial devices present (") != std::string::npos ||
                      seen.informative.find("\nno serial devices found") != std::string::npos;
  EXPECT_TRUE(listed) << seen.informative;
  // Where norq.ini was found, for a user whose file is somewhere else.
  const std::string found = "\nsettings from " + workDir + "/norq.ini\n";
  EXPECT_NE(seen.informative.find(found), std::string::npos) << seen.informative;
  EXPECT_NE(errors.find("norq-demo: settings from " + workDir + "/norq.ini\n"), std::string::npos) << errors;
  EXPECT_EQ(seen.informative.find("norq-demo:"), std::string::npos) << "the box is the program's own";
  EXPECT_EQ(seen.family, "Liberation Sans") << "the form's font";
}

// A device name that looks like markup is shown as it is.
TEST_F(WindowTest, FailedStartUpShowsTheDeviceNameAsItIs) {
  const std::string device = workDir + "/<b>reader</b> &amp;";
  std::ofstream(workDir + "/norq.ini") << "[Value]\nPort=2\n[Ports]\nCOM2=" << device << "\n";
  MakeForm();
  std::string informative;
  QTimer inspector;
  QObject::connect(&inspector, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    informative = ShownText(box->informativeText());
    QTest::mouseClick(box->buttons().front(), Qt::LeftButton);
  });
  inspector.start(50);
  testing::internal::CaptureStderr();
  form->show();
  EXPECT_EQ(RunApplication(), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(informative.rfind("cannot open COM2 (" + device + "): No such file or directory\n", 0), 0u) << informative;
}

TEST_F(WindowTest, PortOutOfRangeRunsOnWithoutPortOrMessage) {
  WriteSettings("Port=5");
  MakeForm();
  form->show();
  bool sawModal = false;
  QTimer watcher;
  QObject::connect(&watcher, &QTimer::timeout,
                   [&] { sawModal = sawModal || QApplication::activeModalWidget() != nullptr; });
  watcher.start(20);

  Spin(600);
  form->Panel1->setText("marked");
  EXPECT_TRUE(WaitUntil([this] { return Status() == kNoTransponder; }, 2000))
      << "poll cycles should go on without a port";
  EXPECT_FALSE(sawModal);
  EXPECT_TRUE(form->isVisible());
  EXPECT_FALSE(PortIsHeld());
}

// A Port that gives no port: the window does what the program it stands in
// for did (no port, or COM2; no message box), and standard error says why,
// once, in the words norq-read uses.
TEST_F(WindowTest, APortThatIsNoPortIsSaidOnStandardErrorAndNothingElseChanges) {
  struct Case {
    const char* value;
    bool com2;  // COM2 is opened (the pty)
    std::string said;
  };
  const std::string ini = workDir + "/norq.ini";
  const Case cases[] = {
      {"7", false,
       "norq-demo: Port=7 in " + ini +
           " is no port from 1 to 4, so no port is opened and nothing is read; set Port "
           "to 1 to 4\n"},
      {"COM1", true,
       "norq-demo: Port=COM1 in " + ini + " cannot be read as a number, so COM2 is used; for COM1 write Port=1\n"},
      {"3 ; COM3", true,
       "norq-demo: Port=3 ; COM3 in " + ini +
           " cannot be read as a number, so COM2 is used; norq.ini has no comments at the end of a line: write "
           "Port=3 and the comment on a line of its own that begins with ;\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("Port=") + c.value);
    WriteSettings(std::string("Port=") + c.value);
    MakeForm();
    bool sawModal = false;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout,
                     [&] { sawModal = sawModal || QApplication::activeModalWidget() != nullptr; });
    watcher.start(20);
    testing::internal::CaptureStderr();
    form->show();
    if (c.com2) {
      EXPECT_TRUE(WaitUntil([this] { return PortIsHeld(); }));
    }
    Spin(500);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, c.said);
    EXPECT_EQ(PortIsHeld(), c.com2);
    EXPECT_FALSE(sawModal);
    EXPECT_TRUE(form->isVisible());
    form.reset();
  }
}

TEST_F(WindowTest, TickDuringACycleRunsOneMoreCycleAfterIt) {
  WriteSettings("Port=5");
  MakeForm();
  form->Timer1->stop();
  // Lands inside the next cycle's message processing, where it cannot run.
  QMetaObject::invokeMethod(form.get(), &TForm1::Timer1Timer, Qt::QueuedConnection);
  form->Timer1Timer();
  form->Panel1->setText("marked");
  EXPECT_TRUE(WaitUntil([this] { return Status() == kNoTransponder; }, 2000));
}

TEST_F(WindowTest, NoCycleRunsOnceTheWindowIsClosed) {
  WriteSettings("Port=5");  // no port: a cycle every tick, each setting the status
  MakeForm();
  form->show();
  Spin(300);
  form->close();
  form->Panel1->setText("marked");
  Spin(800);
  EXPECT_EQ(Status(), "marked");
  EXPECT_EQ(form->ExitStatus(), 0);
}

TEST_F(WindowTest, CloseInsideACycleStartsNoFurtherReadNorCycle) {
  WriteSettings("Port=2");  // a silent reader: every read waits its full 810 ms
  ShowAndWaitForPort();
  form->Timer1->stop();
  Spin(50);
  // Both land in the cycle's message processing, before its first read.
  QMetaObject::invokeMethod(form.get(), &QWidget::close, Qt::QueuedConnection);
  QMetaObject::invokeMethod(form.get(), &TForm1::Timer1Timer, Qt::QueuedConnection);
  const double start = linekit::MonotonicMs();
  form->Timer1Timer();
  const double cycleMs = linekit::MonotonicMs() - start;
  EXPECT_FALSE(form->isVisible());
  EXPECT_LT(cycleMs, 600.0) << "a read started after the close";
  form->Panel1->setText("marked");
  Spin(1000);
  EXPECT_EQ(Status(), "marked") << "a cycle ran after the close";
}

// A reader that repeats its frame while the card lies still, faster than the
// window polls, on a clock that wanders: after the first second every poll
// shows the card, none shows other data. Looked at after each tick of the
// window's timer, whose cycle has run by then.
TEST_F(WindowTest, ACardHeldOnAFastRepeatingReaderIsShownEveryPoll) {
  WriteSettings("Port=2");
  ShowAndWaitForPort();
  const std::vector<uint8_t> frame = ValidFrame({0x12, 0x34, 0x56, 0x78, 0x9A});
  for (const int periodMs : {45, 80}) {
    SCOPED_TRACE("a frame every " + std::to_string(periodMs) + " ms");
    std::atomic<bool> stop{false};
    std::thread card([&] {
      std::mt19937 rng(static_cast<uint32_t>(periodMs));
      double next = linekit::MonotonicMs();
      while (!stop) {
        linekit::SleepMs(next - linekit::MonotonicMs());
        reader.WritePaced(frame);
        next += periodMs + std::uniform_int_distribution<int>(-3, 3)(rng);
      }
    });
    std::string story;  // one letter a tick: O the card, . no cycle since the last, else the status's first
    const double firstSecondEnds = linekit::MonotonicMs() + 1000;
    const QMetaObject::Connection looked = QObject::connect(form->Timer1, &QTimer::timeout, [&] {
      if (linekit::MonotonicMs() < firstSecondEnds) return;
      const std::string status = Status();
      story += status == "marked" ? '.' : status == "Daten OK" && Data() == "12 34 56 78 9A" ? 'O' : status[0];
      form->Panel1->setText("marked");
    });
    Spin(5000);
    QObject::disconnect(looked);
    stop = true;
    card.join();
    const auto shown = std::count(story.begin(), story.end(), 'O');
    EXPECT_GE(story.size(), 15u) << story;
    // 90 %, as on the real lines of the frame-sync test: a busy machine may
    // take the few ms a 45 ms reader leaves; the benchmark measures the share.
    EXPECT_GE(shown * 100, static_cast<long>(story.size()) * 90) << story;
    EXPECT_EQ(story.find_first_not_of("O.k"), std::string::npos) << "other data, or damaged: " << story;
    // The line falls quiet between the two readers.
    Spin(300);
  }
}

// A reader that sends its frame about once a second, on a clock that wanders
// by a tenth: from the first poll that showed the card every poll shows it;
// a poll behind such a reader waits for its next frame instead of saying
// "kein Transponder im Feld" between two.
TEST_F(WindowTest, ACardHeldOnASlowReaderIsShownEveryPoll) {
  WriteSettings("Port=2");
  ShowAndWaitForPort();
  const std::vector<uint8_t> frame = ValidFrame({0x12, 0x34, 0x56, 0x78, 0x9A});
  std::atomic<bool> stop{false};
  std::thread card([&] {
    std::mt19937 rng(1000);
    double next = linekit::MonotonicMs();
    while (!stop) {
      linekit::SleepMs(next - linekit::MonotonicMs());
      if (stop) break;
      reader.WritePaced(frame);
      next += 1000 + std::uniform_int_distribution<int>(-100, 100)(rng);
    }
  });
  std::string story;  // one letter a cycle: O the card, else the status's first
  const QMetaObject::Connection looked = QObject::connect(form->Timer1, &QTimer::timeout, [&] {
    const std::string status = Status();
    if (status == "marked") return;  // no cycle since the last tick
    const char letter = status == "Daten OK" && Data() == "12 34 56 78 9A" ? 'O' : status[0];
    if (!story.empty() || letter == 'O') story += letter;
    form->Panel1->setText("marked");
  });
  Spin(7000);
  QObject::disconnect(looked);
  stop = true;
  card.join();
  EXPECT_GE(story.size(), 5u) << story;
  EXPECT_EQ(story.find_first_not_of('O'), std::string::npos) << story;
}

// A busy desktop holds the window's thread up, at any moment: inside a frame
// and between frames, for up to about a frame period. Cards that are
// rotations of each other take turns on a reader repeating every 120 ms,
// whole or split: whatever the field shows is a card of the turn under way
// (or of the one just over), never the tail of one frame and the head of the
// next, which passes the check as every rotation of a valid frame does.
TEST_F(WindowTest, AWindowHeldUpNeverShowsAWrongCard) {
  WriteSettings("Port=2");
  ShowAndWaitForPort();
  const std::vector<uint8_t> a = ValidFrame({0x11, 0x22, 0x33, 0x44, 0x55});
  std::vector<std::vector<uint8_t>> turns = {a};
  for (const long by : {3L, 2L, 1L}) {
    std::vector<uint8_t> rotated(a.begin() + by, a.end());
    rotated.insert(rotated.end(), a.begin(), a.begin() + by);
    turns.push_back(rotated);
    turns.push_back(a);
  }
  constexpr double kTurnMs = 1500;
  const double start = linekit::MonotonicMs();
  std::atomic<bool> stop{false};
  std::thread cards([&] {
    std::mt19937 rng(120);
    double next = start;
    for (int n = 0; !stop; ++n) {
      linekit::SleepMs(next - linekit::MonotonicMs());
      const size_t turn = static_cast<size_t>((linekit::MonotonicMs() - start) / kTurnMs);
      if (turn >= turns.size()) break;
      const std::vector<uint8_t>& frame = turns[turn];
      if (n % 2 == 0) {
        reader.WritePaced(frame);
      } else {
        reader.WritePaced({frame.begin(), frame.begin() + 3});
        linekit::SleepMs(8);
        reader.WritePaced({frame.begin() + 3, frame.end()});
      }
      next += 120 + std::uniform_int_distribution<int>(-12, 12)(rng);
    }
  });
  // Held up 20 to 140 ms, every 30 to 200 ms.
  std::mt19937 rng(7);
  QTimer busy;
  busy.setSingleShot(true);
  QObject::connect(&busy, &QTimer::timeout, [&] {
    linekit::SleepMs(std::uniform_int_distribution<int>(20, 140)(rng));
    busy.start(std::uniform_int_distribution<int>(30, 200)(rng));
  });
  busy.start(50);
  struct Shown {
    double atMs;
    std::string data;
  };
  std::vector<Shown> shown;
  QObject::connect(form->Edit1, &QLineEdit::textChanged, [&](const QString& text) {
    shown.push_back({linekit::MonotonicMs(), text.toStdString()});
  });
  Spin(kTurnMs * static_cast<double>(turns.size()) + 500);
  busy.stop();
  stop = true;
  cards.join();
  for (const Shown& s : shown) {
    const auto turn = static_cast<size_t>((s.atMs - start) / kTurnMs);
    bool played = false;
    for (size_t t = turn > 0 ? turn - 1 : 0; t <= turn && t < turns.size(); ++t)
      played = played || s.data == linekit::HexText(turns[t]);
    EXPECT_TRUE(played) << s.data << " shown " << static_cast<int>(s.atMs - start) << " ms in";
  }
  EXPECT_GE(shown.size(), turns.size() / 2) << "held up this often, the cards are still shown now and then";
}

// What the user sees of the layout: the heading framed on its own, the label
// and the data field in the lower frame, the button beside them, the status
// line along the bottom edge at any size, and every text whole.
TEST_F(WindowTest, LayoutKeepsEachPartInItsPlaceAndThePanelAlongTheBottom) {
  WriteSettings("Port=5");
  MakeForm();
  form->show();
  auto inside = [](QWidget* inner, QWidget* outer) { return outer->geometry().contains(inner->geometry()); };
  EXPECT_EQ(form->size(), QSize(431, 199));
  EXPECT_TRUE(inside(form->Label2, form->Bevel1));
  EXPECT_TRUE(inside(form->Label3, form->Bevel1));
  EXPECT_TRUE(inside(form->Label1, form->Bevel2));
  EXPECT_TRUE(inside(form->Edit1, form->Bevel2));
  EXPECT_FALSE(form->Bevel1->geometry().intersects(form->Bevel2->geometry()));
  EXPECT_GT(form->Button1->geometry().left(), form->Bevel2->geometry().right()) << "Ende sits right of the data";
  EXPECT_LT(form->Label1->geometry().bottom(), form->Edit1->geometry().top()) << "the label is above the field";

  // The texts fit, whatever font stands in: the heading lines, the label,
  // the button and a full line of data.
  for (QWidget* control : std::initializer_list<QWidget*>{form->Label1, form->Label2, form->Label3, form->Button1}) {
    EXPECT_LE(control->sizeHint().width(), control->width()) << control->objectName().toStdString();
    EXPECT_LE(control->sizeHint().height(), control->height()) << control->objectName().toStdString();
  }
  const int dataWidth = form->Edit1->fontMetrics().horizontalAdvance("DD DD DD DD DD");
  EXPECT_LT(dataWidth, form->Edit1->width()) << "a whole frame's text fits the field";

  for (const QSize size : {QSize(431, 199), QSize(600, 300), QSize(300, 260)}) {
    form->resize(size);
    Spin(50);
    const QRect panel = form->Panel1->geometry();
    EXPECT_EQ(panel.bottom(), size.height() - 1) << size.width() << "x" << size.height();
    EXPECT_EQ(panel.left(), 0);
    EXPECT_EQ(panel.width(), size.width());
    EXPECT_EQ(panel.height(), 20);
  }
  form->resize(600, 300);
  Spin(50);
  EXPECT_FALSE(form->Panel1->geometry().intersects(form->Edit1->geometry())) << "the panel covers nothing";

  EXPECT_EQ(form->Button1->nextInFocusChain(), form->Edit1);
  EXPECT_EQ(form->Panel1->focusPolicy(), Qt::NoFocus);
}

TEST_F(WindowTest, OpensCentredOnTheScreen) {
  WriteSettings("Port=5");
  MakeForm();
  form->move(0, 0);
  form->show();
  const QPoint screenCentre = form->screen()->availableGeometry().center();
  const QPoint windowCentre = form->frameGeometry().center();
  EXPECT_LE((screenCentre - windowCentre).manhattanLength(), 2) << windowCentre.x() << "," << windowCentre.y();
}

TEST_F(WindowTest, FontsAndColoursOfHeadingAndDataField) {
  WriteSettings("Port=5");
  MakeForm();
  form->show();
  struct Case {
    QWidget* widget;
    QPalette::ColorRole role;
    int pixelSize;
    QColor colour;
    const char* resolvedFamily;  // "Times New Roman" and "Courier New" as fontconfig maps them
  };
  const Case cases[] = {
      {form->Label2, QPalette::WindowText, 27, QColor(0x00, 0x80, 0x00), "Liberation Serif"},
      {form->Label3, QPalette::WindowText, 27, QColor(0x00, 0x80, 0x00), "Liberation Serif"},
      {form->Edit1, QPalette::Text, 32, QColor(0xFF, 0x00, 0x00), "Liberation Mono"},
  };
  // The window's own font is one the package brings too: without it
  // fontconfig may give a monospaced one, which the form was not made for.
  for (QWidget* control : std::initializer_list<QWidget*>{form->Label1, form->Button1, form->Panel1})
    EXPECT_EQ(QFontInfo(control->font()).family().toStdString(), "Liberation Sans")
        << control->objectName().toStdString();
  for (const Case& c : cases) {
    const std::string name = c.widget->objectName().toStdString();
    EXPECT_TRUE(c.widget->font().bold()) << name;
    EXPECT_EQ(c.widget->font().pixelSize(), c.pixelSize) << name;
    EXPECT_EQ(c.widget->palette().color(c.role), c.colour) << name;
    EXPECT_EQ(QFontInfo(c.widget->font()).family().toStdString(), c.resolvedFamily) << name;
  }
  EXPECT_EQ(form->Label1->font().pixelSize(), 13);
  EXPECT_FALSE(form->Label1->font().bold());
}
