/*
 * Checks the text shown when a port can't be opened and the order of steps at start-up. Each
 * sequence test writes norq.ini with a port number and a table of devices, then Run reads it back
 * and lets RunStartupSequence work through three callbacks. These append to one event list, so a
 * test compares what was asked for and in which order, while a real SerialLink on pseudo-terminals
 * shows which device was in fact opened. Lines are held in different ways to make opening fail.
 */
#include "window/startup_sequence.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "linekit/frame_oracle.h"
#include "linekit/pty_pair.h"
#include "linekit/temp_dir.h"
#include "settings/port_setting.h"
#include "tests/support/working_dir_fixture.h"
#include "transponder/serial_link.h"

using linekit::PtyPair;
using linekit::TempDir;
using linekit::ValidFrame;
using shell::OpenErrorMessage;
using shell::PortSetting;
using shell::ReadPortSetting;
using shell::RunStartupSequence;
using shell::StartupActions;
using testing_support::WorkingDirFixture;
using transponder::SerialLink;

namespace {

TEST(OpenErrorMessage, NamesThePortOnTheFirstLineAndAsksForTheFile) {
  // The literal is split after \x96 because a hex escape takes in every hex digit that follows,
  // and "ffnen" starts with two of them. The two bytes are the UTF-8 form of the capital O umlaut.
  EXPECT_EQ(OpenErrorMessage(1),
            "Fehler beim \xC3\x96"
            "ffnen von COM1.\r"
            "Bitte tragen Sie in der Datei norq.ini die richtige Schnittstelle ein.");
  // The break between the two sentences is a lone carriage return, so a line feed anywhere is a
  // failure.
  EXPECT_EQ(OpenErrorMessage(4).find('\n'), std::string::npos);
  EXPECT_NE(OpenErrorMessage(4).find("COM4.\r"), std::string::npos);
}

// Reads norq.ini from the working directory and runs the start-up sequence
// the way the window does, opening through a real SerialLink and noting what
// the sequence asked for, in order.
class StartupSequence : public WorkingDirFixture {
 protected:
  void SetUp() override {
    WorkingDirFixture::SetUp();
    // A fatal failure here keeps the test body from running, so the tests can rely on both lines
    // having a device path.
    ASSERT_EQ(com1.Open(), 0) << com1.LastError();
    ASSERT_EQ(com3.Open(), 0) << com3.LastError();
  }

  // Ports 1 and 3 lead to live pseudo-terminals, 2 and 4 to a path that doesn't exist, so the port
  // number alone decides whether a device is there.
  std::string PortsSection() const {
    return "[Ports]\nCOM1=" + com1.SlavePath() + "\nCOM2=" + dir.Path() + "/no-such-device\nCOM3=" + com3.SlavePath() +
           "\nCOM4=" + dir.Path() + "/no-such-device\n";
  }

  void Run() {
    // The file is read anew on each call, so a test with several cases must write its settings
    // before calling this.
    const PortSetting setting = ReadPortSetting();
    StartupActions actions;
    // The callbacks hold references to the local setting and to the fixture, so they must not be
    // kept beyond this call. The link is a member and stays as the sequence left it.
    actions.openPort = [&](int port) {
      events.push_back("open " + std::to_string(port));
      return link.Open(setting.devices.PathFor(port));
    };
    actions.showInformation = [&](const std::string& text) { events.push_back("show " + text); };
    actions.closeWindow = [&] { events.push_back("close"); };
    RunStartupSequence(setting.port, actions);
  }

  // The frame arrives through the link only if the link holds that line.
  std::vector<uint8_t> FrameThroughLink(PtyPair& line, std::vector<uint8_t> frame) {
    EXPECT_EQ(line.Write(frame), 0);
    uint8_t buffer[SerialLink::kMaxRead];
    const int n = link.Read(buffer, SerialLink::kMaxRead);
    // No data and a failed read both come back as an empty vector.
    return n > 0 ? std::vector<uint8_t>(buffer, buffer + n) : std::vector<uint8_t>{};
  }

  // The link takes its path from this directory, so the directory must be declared first. Members
  // are destroyed in reverse, which ends the link before the directory goes.
  TempDir lockDir;
  PtyPair com1;
  PtyPair com3;
  SerialLink link{lockDir.Path()};
  std::vector<std::string> events;
};

TEST_F(StartupSequence, OpensTheConfiguredDevice) {
  WriteSettings("[Value]\nPort=3\n" + PortsSection());
  Run();
  EXPECT_EQ(events, std::vector<std::string>{"open 3"});
  ASSERT_TRUE(link.IsOpen()) << link.LastError();

  const auto frame = ValidFrame({0x12, 0x34, 0x56, 0x78, 0x9A});
  // COM1 is tried first: a link holding the wrong line would return this frame instead of nothing.
  EXPECT_TRUE(FrameThroughLink(com1, ValidFrame({1, 2, 3, 4, 5})).empty()) << "COM1 opened as well";
  EXPECT_EQ(FrameThroughLink(com3, frame), frame);
}

// Each way a port can fail to open: the message for that port, then the window closes.
TEST_F(StartupSequence, PortThatCannotBeOpenedGivesTheMessageForItThenCloses) {
  struct Case {
    const char* what;
    const char* value;  // Port= in norq.ini
    int port;
    std::function<void()> hold;  // makes the port unavailable, for the case's length
  };
  TempDir otherLockDir;  // a different lock directory: the device itself must refuse
  SerialLink otherProgram{otherLockDir.Path()};
  // -1 means no descriptor is held, so the clean-up below has nothing to close.
  int flockHolder = -1;
  // An ASSERT inside one of these lambdas leaves only the lambda. The case then still runs and its
  // comparison of events is likely to fail too.
  const std::vector<Case> cases = {
      {"held by another program's link", "1", 1,
       [&] { ASSERT_EQ(otherProgram.Open(com1.SlavePath()), 0) << otherProgram.LastError(); }},
      {"locked with flock", "3", 3,
       [&] {
         flockHolder = open(com3.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
         ASSERT_GE(flockHolder, 0);
         ASSERT_EQ(flock(flockHolder, LOCK_EX | LOCK_NB), 0);
       }},
      {"missing device", "$4", 4, [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    events.clear();
    // The device must be taken before Run, or the link would get it first.
    c.hold();
    WriteSettings(std::string("[Value]\nPort=") + c.value + "\n" + PortsSection());
    Run();
    const std::vector<std::string> expected{"open " + std::to_string(c.port), "show " + OpenErrorMessage(c.port),
                                            "close"};
    EXPECT_EQ(events, expected);
    // This also matters for the next case, which starts with the same link.
    EXPECT_FALSE(link.IsOpen());
    // Whatever the case took is given back, since the cases share the fixture's devices. Closing
    // the only descriptor drops the flock, and the reset to -1 keeps a later round from closing
    // that number again.
    otherProgram.Close();
    if (flockHolder >= 0) close(flockHolder);
    flockHolder = -1;
  }
}

TEST_F(StartupSequence, OutOfRangeOpensNothingAndShowsNothing) {
  // 0 and 5 lie just outside the ports 1 to 4. An empty event list also proves that the window
  // wasn't asked to close.
  for (const char* value : {"0", "5", "-1", "$FFFFFFFF"}) {
    events.clear();
    WriteSettings(std::string("[Value]\nPort=") + value + "\n" + PortsSection());
    Run();
    EXPECT_TRUE(events.empty()) << "Port=" << value;
    EXPECT_FALSE(link.IsOpen()) << "Port=" << value;
  }
}

}  // namespace
