#pragma once

#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <string>

#include "settings/device_table.h"
#include "transponder/device_watch.h"
#include "transponder/link_line.h"
#include "transponder/poll_cycle.h"
#include "transponder/serial_link.h"
#include "window/qt_message_pump.h"
#include "window/ui_reader.h"

// The program's one window: heading, data field, "Ende" and the status line.
// Its timer polls the reader; the program lives exactly as long as it does.
// The components of the form are public members, as the form designer made them.
class TForm1 : public QWidget, public Ui::TForm1, private transponder::PollCycle::Output {
  Q_OBJECT

 public:
  // lockDirectory is where the serial link takes its UUCP locks; norq.ini is
  // read from workingDirectory, or from the current one when it is empty.
  explicit TForm1(std::string lockDirectory = "/var/lock", std::string workingDirectory = {},
                  QWidget* parent = nullptr);
  ~TForm1() override;

  QTimer* Timer1;

  // What main returns once the event loop has ended: 1 after a start-up
  // that ended on its message box, otherwise 0.
  int ExitStatus() const { return startupFailed_ ? 1 : 0; }

 public slots:
  void Button1Click();
  void FormCreate();
  void FormDestroy();
  void Timer1Timer();
  void FormShow();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  int OpenPort(int port);
  void ShowInformation(const std::string& message);
  void CenterOnScreen();
  void FitTexts();
  void AfterCycle();
  void WatchDevice();
  void TellOfDevice(const std::string& words);
  void FollowLine();
  void LineReadable();
  void LookLater();
  // The cycle's outcome: the status line, and new data in the field.
  void SetStatus(const std::string& text) override;
  void SetDataAndRepaint(const std::string& text) override;

  transponder::SerialLink ComHandle;
  // While the line is quiet the window goes on; a close ends the wait, and
  // the cycle, at once.
  shell::QtMessagePump pump_{[this] { return closing_; }};
  transponder::LinkLine line_{ComHandle, pump_};
  shell::DeviceTable devices_;
  std::string settingsNote_;  // where norq.ini was looked for and what came of it
  transponder::PollCycle cycle_;
  std::string workingDirectory_;
  bool shownBefore_ = false;
  bool tickMissed_ = false;  // a tick came while a cycle ran: run one more after it
  bool startupDue_ = false;  // the first show came while a cycle ran
  bool closing_ = false;     // once set, no cycle and no read starts
  bool startupFailed_ = false;
  transponder::DeviceWatch watch_;  // the device opened at start-up, once it is
  std::string deviceLabel_;         // "COM1 (/dev/ttyUSB0)" in what standard error says
  std::string openFailure_;         // why the port could not be opened, and the devices present, for the box
  // Between cycles the line's bytes are taken as they come, so that frames a
  // reader repeats are cut by their timing instead of meeting in the queue.
  QSocketNotifier* lineNotifier_ = nullptr;
  // And looked at by the window itself where no bytes bring a notice: when
  // the rest of a frame would be in, when the quiet after a burst is due,
  // and once a line just opened has been quiet long enough to be trusted.
  QTimer* lookTimer_ = nullptr;
};
