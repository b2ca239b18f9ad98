#include "window/reader.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCloseEvent>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QMessageBox>
#include <QResizeEvent>
#include <QScreen>
#include <QShowEvent>
#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <utility>

#include "settings/open_failure.h"
#include "settings/port_setting.h"
#include "transponder/monotonic_clock.h"
#include "transponder/printable_text.h"
#include "window/message_markup.h"
#include "window/qt_message_pump.h"
#include "window/startup_sequence.h"
#include "window/status_line.h"

namespace {

// To assistive technology the form is the program's main window (a frame),
// not the plain widget (a filler) that Qt makes of a QWidget.
QAccessibleInterface* FormAccessible(const QString& className, QObject* object) {
  if (className != QLatin1String("TForm1") || !object->isWidgetType()) return nullptr;
  return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
}

void InstallAccessibleInterfaces() {
  static const bool installed = [] {
    QAccessible::installFactory(FormAccessible);
    StatusLine::InstallAccessibleInterface();
    return true;
  }();
  (void)installed;
}

// Lines for standard error without the program's name in front, for a box
// that is the program's own.
std::string WithoutProgramName(const std::string& lines) {
  const std::string name = "norq-demo: ";
  std::string text;
  size_t start = 0;
  while (start < lines.size()) {
    size_t end = lines.find('\n', start);
    if (end == std::string::npos) end = lines.size();
    std::string line = lines.substr(start, end - start);
    if (line.rfind(name, 0) == 0) line.erase(0, name.size());
    if (!text.empty()) text += '\n';
    text += line;
    start = end + 1;
  }
  return text;
}

}  // namespace

TForm1::TForm1(std::string lockDirectory, std::string workingDirectory, QWidget* parent)
    : QWidget(parent),
      ComHandle(std::move(lockDirectory)),
      cycle_(line_, pump_, *this),
      workingDirectory_(std::move(workingDirectory)),
      watch_(ComHandle, transponder::TickCount) {
  InstallAccessibleInterfaces();
  setupUi(this);
  FitTexts();
  setWindowIcon(QIcon(QStringLiteral(":/icons/norq-demo.svg")));
  // The form's colour is the button face, as on the reader's original desktop.
  QPalette face = palette();
  face.setColor(QPalette::Window, face.color(QPalette::Button));
  setPalette(face);

  lookTimer_ = new QTimer(this);
  lookTimer_->setSingleShot(true);
  lookTimer_->setTimerType(Qt::PreciseTimer);
  connect(lookTimer_, &QTimer::timeout, this, &TForm1::LineReadable);

  Timer1 = new QTimer(this);
  Timer1->setInterval(static_cast<int>(transponder::PollCycle::kTickMs));
  connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
  connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  Button1->installEventFilter(this);
  Timer1->start();

  FormCreate();
}

TForm1::~TForm1() { FormDestroy(); }

void TForm1::SetStatus(const std::string& text) { Panel1->setText(QString::fromStdString(text)); }

void TForm1::SetDataAndRepaint(const std::string& text) {
  // The same card again changes nothing, so a screen reader is told of new
  // data only.
  const QString data = QString::fromStdString(text);
  if (Edit1->text() == data) return;
  Edit1->setText(data);
  // On the screen at once, before the cycle waits for the line to fall quiet.
  Edit1->repaint();
}

void TForm1::Button1Click() { close(); }

void TForm1::FormCreate() {}

void TForm1::FormDestroy() {
  delete lineNotifier_;
  lineNotifier_ = nullptr;
  ComHandle.Close();
}

void TForm1::Timer1Timer() {
  if (closing_) return;
  if (!cycle_.IsRunning()) WatchDevice();
  // The cycle's reads handle messages, but Qt holds back a timer's ticks while
  // its own handler runs (and a cycle started by a tick runs inside it), so
  // a tick that falls due meanwhile is noted from the clock.
  const QDeadlineTimer nextTick(Timer1->remainingTime(), Qt::PreciseTimer);
  // The cycle reads the line itself, and a read's wait has a notifier of its own.
  if (lineNotifier_ != nullptr) lineNotifier_->setEnabled(false);
  lookTimer_->stop();
  if (!cycle_.Run()) {
    tickMissed_ = true;
    return;
  }
  if (nextTick.hasExpired()) tickMissed_ = true;
  FollowLine();
  LookLater();
  AfterCycle();
}

void TForm1::FormShow() {
  // A signal that came before the event loop ran has closed the window already.
  if (closing_) return;
  if (cycle_.IsRunning()) {
    // A modal message inside a cycle would stop the polling behind it.
    startupDue_ = true;
    return;
  }
  const shell::PortSetting setting = shell::ReadPortSetting(workingDirectory_);
  // As the program it stands in for, it runs on without a port and shows no
  // message; standard error says why nothing is polled.
  if (const std::string note = shell::PortOutOfRangeNote(setting); !note.empty())
    std::fprintf(stderr, "norq-demo: %s, so no port is opened and nothing is read; set Port to 1 to 4\n",
                 transponder::PrintableText(note).c_str());
  devices_ = setting.devices;
  settingsNote_ = shell::SettingsFileNote(setting);
  shell::RunStartupSequence(setting.port, shell::StartupActions{
                                              [this](int port) { return OpenPort(port); },
                                              [this](const std::string& message) { ShowInformation(message); },
                                              [this] {
                                                startupFailed_ = true;
                                                close();
                                              },
                                          });
}

void TForm1::AfterCycle() {
  if (closing_) return;
  if (startupDue_) {
    startupDue_ = false;
    QTimer::singleShot(0, this, &TForm1::FormShow);
  }
  if (tickMissed_) {
    tickMissed_ = false;
    QTimer::singleShot(0, this, &TForm1::Timer1Timer);
  }
}

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (shownBefore_) return;
  shownBefore_ = true;
  CenterOnScreen();
  // Let the window come up before a start-up message can cover it.
  QTimer::singleShot(0, this, &TForm1::FormShow);
}

void TForm1::closeEvent(QCloseEvent* event) {
  QWidget::closeEvent(event);
  if (!event->isAccepted()) return;
  // The end must not wait for cycles still to come: a silent reader makes
  // each one last 810 ms.
  closing_ = true;
  Timer1->stop();
  lookTimer_->stop();
  FollowLine();
}

void TForm1::FollowLine() {
  // A device that has gone hangs up for ever, and one opened again has
  // another descriptor.
  const int fd = closing_ || ComHandle.HasGone() ? -1 : ComHandle.Descriptor();
  if (lineNotifier_ != nullptr && lineNotifier_->socket() != fd) {
    // Perhaps from inside its own signal.
    lineNotifier_->setEnabled(false);
    lineNotifier_->deleteLater();
    lineNotifier_ = nullptr;
  }
  if (fd < 0) return;
  if (lineNotifier_ == nullptr) {
    lineNotifier_ = new QSocketNotifier(static_cast<qintptr>(fd), QSocketNotifier::Read, this);
    connect(lineNotifier_, &QSocketNotifier::activated, this, &TForm1::LineReadable);
    // A line just opened may have begun with a frame's tail: its first frame
    // counts once the line has been seen quiet a framing gap after the
    // opening, and a frame may come before any cycle looks.
    if (!cycle_.IsRunning()) lookTimer_->start(static_cast<int>(transponder::FrameCutter::kGapMs) + 2);
  }
  lineNotifier_->setEnabled(!cycle_.IsRunning());
}

void TForm1::LineReadable() {
  if (cycle_.IsRunning() || closing_) return;
  cycle_.Listen(0);
  if (ComHandle.HasGone()) {
    lookTimer_->stop();
    FollowLine();
    return;
  }
  LookLater();
}

void TForm1::LookLater() {
  if (closing_ || lineNotifier_ == nullptr || cycle_.IsRunning()) return;
  bool restOfFrame = false;
  const uint32_t inMs = cycle_.NextLookInMs(transponder::TickCount(), restOfFrame);
  // With no look due, a look already set (a line just opened) stays.
  if (inMs != transponder::PollCycle::kNoLook) lookTimer_->start(static_cast<int>(inMs));
  // While a frame's rest comes, its bytes bring no notice each.
  lineNotifier_->setEnabled(!restOfFrame);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  // Enter presses the focused "Ende" too, as on the desktop the form comes
  // from; Space does already.
  if (watched == Button1 && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      Button1->click();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TForm1::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int height = Panel1->height();
  Panel1->setGeometry(0, event->size().height() - height, event->size().width(), height);
}

int TForm1::OpenPort(int port) {
  const std::string path = devices_.PathFor(port);
  deviceLabel_ = shell::PortLabel(port, path);
  if (ComHandle.Open(path) != 0) {
    // With the devices present, one of which belongs in norq.ini instead.
    shell::OpenFailure failure{"norq-demo", deviceLabel_, ComHandle.LastError()};
    failure.settings = settingsNote_;
    failure.deviceGroup = shell::GroupOfFile(path);
    const std::string report =
        shell::FormatOpenFailure(failure, shell::PresentSerialDevices(ComHandle.LockDirectory()));
    std::fputs(report.c_str(), stderr);
    // The message box says the same to a desktop user, who never sees standard error.
    // A blank line between why and the devices present.
    const std::string lines = WithoutProgramName(report);
    const size_t firstLineEnd = std::min(lines.find('\n'), lines.size());
    openFailure_ = lines.substr(0, firstLineEnd) + "\n" + lines.substr(firstLineEnd);
    return -1;
  }
  watch_.Watch(path);
  watch_.TellNotices([this](const std::string& words) { TellOfDevice(words); });
  FollowLine();
  return 0;
}

void TForm1::TellOfDevice(const std::string& words) {
  std::fprintf(stderr, "norq-demo: %s\n", transponder::PrintableText(deviceLabel_ + words).c_str());
}

void TForm1::WatchDevice() {
  watch_.CheckAndTell([this](const std::string& words) { TellOfDevice(words); });
  FollowLine();
}

void TForm1::ShowInformation(const std::string& message) {
  // The message breaks its line with a lone carriage return.
  QString text = QString::fromStdString(message);
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  // No parent, and placed by hand once it has its size: Qt would centre a
  // parentless box over the active window, which on X11 is not the screen's middle.
  QMessageBox box(QMessageBox::Information, QStringLiteral("Information"), text, QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);
  // In the form's font, which the package brings, not in whatever stands in
  // for the desktop's.
  box.setFont(font());
  // Why, and what to write instead, below the message: one button still, as
  // detailed text would add a second.
  if (!openFailure_.empty())
    box.setInformativeText(shell::MessageMarkup(openFailure_, {shell::JoinSerialGroupCommand()}));
  box.setWindowModality(Qt::ApplicationModal);
  box.show();
  if (QScreen* screen = box.screen()) {
    QRect frame = box.frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    box.move(frame.topLeft());
  }
  box.exec();
}

void TForm1::FitTexts() {
  // Laid out for the fonts of the desktop the form comes from. The package
  // brings metric equivalents of them, but a font that stands in for another
  // (fontconfig gives a monospaced one when nothing else is there) needs
  // more room, and a text must never be cut: a control grows to the right
  // and down, as a label that sizes itself to its text does; the two heading
  // lines stay centred in their frame.
  for (QWidget* control : std::initializer_list<QWidget*>{Label1, Label2, Label3, Button1}) {
    control->ensurePolished();
    const QSize needed = control->sizeHint();
    QRect place = control->geometry();
    const int centre = place.center().x();
    place.setSize(place.size().expandedTo(needed));
    if (control == Label2 || control == Label3) place.moveLeft(std::max(0, centre - place.width() / 2));
    control->setGeometry(place);
  }
  // A line edit's size hint ignores its text: room for a whole frame's data
  // in the widest hex digits, inside its frame and margins.
  Edit1->ensurePolished();
  const QMargins margins = Edit1->textMargins();
  const int frame = Edit1->width() - Edit1->contentsRect().width();
  constexpr int kLineEditPadding = 2 * 2;  // the few pixels QLineEdit keeps on each side of its text
  const int needed = Edit1->fontMetrics().horizontalAdvance(QStringLiteral("DD DD DD DD DD")) + margins.left() +
                     margins.right() + frame + kLineEditPadding + 1;
  if (needed > Edit1->width()) Edit1->resize(needed, Edit1->height());
}

void TForm1::CenterOnScreen() {
  QScreen* screen = this->screen();
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  QRect frame = frameGeometry();
  frame.moveCenter(screen->availableGeometry().center());
  move(frame.topLeft());
}
