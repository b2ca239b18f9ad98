// What the command line and the environment make of the broker's settings:
// the password's two sources and the client key's, the name and topics, the
// spool's directory.

#include "read/mqtt/mqtt_setup.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "linekit/temp_dir.h"
#include "tests/support/test_files.h"

using linekit::TempDir;
using testing_support::WriteFile;

namespace {

// These tests check how a command line's options and an environment become the broker's settings,
// a spool directory, an error text and warnings. Options builds the options from a parsed URL and
// the name door1; Prepare runs shell::PrepareMqtt on them and returns its results as one value.
// Tests change one option or environment entry between calls, so a later expectation often depends
// on what earlier lines left set or cleared. Files, FIFOs and credentials are real ones in
// temporary directories, as their type and mode decide some outcomes.
shell::ReadOptions Options(const std::string& url) {
  shell::ReadOptions options;
  options.mqtt = true;
  std::string error;
  // EXPECT does not stop the helper: a URL that fails to parse marks the test as failed, yet the
  // options are still returned.
  EXPECT_EQ(shell::ParseMqttUrl(url, options.mqttUrl, error), 0) << error;
  options.name = "door1";
  return options;
}

struct Prepared {
  int status;
  shell::MqttSettings settings;
  std::string spoolDir;
  std::string error;
  std::vector<std::string> warnings;
};

// The environment's four strings are, in order, the unit's credentials directory, its state
// directories, XDG_STATE_HOME and the home directory. Tests pass them by position, so a change of
// order would still compile and silently test something else.
Prepared Prepare(const shell::ReadOptions& options, const shell::MqttEnvironment& environment) {
  Prepared prepared{};
  // The device is fixed because the options already carry a name, which is what the topics and the
  // spool directory are built from.
  prepared.status = shell::PrepareMqtt(options, "/dev/ttyUSB0", environment, prepared.settings, prepared.spoolDir,
                                       prepared.error, prepared.warnings);
  return prepared;
}

TEST(MqttSetup, ThePasswordFromItsFileElseFromTheCredential) {
  TempDir work;
  // The file ends its first line with CR LF and goes on to a second, so the password is right only
  // if both end characters and all that follows are dropped.
  ASSERT_EQ(WriteFile(work.Path() + "/file", "from-the-file\r\nsecond line\n"), 0);
  ASSERT_EQ(WriteFile(work.Path() + "/mqtt-password", "from-the-credential"), 0);
  shell::ReadOptions options = Options("mqtt://door@broker");
  const shell::MqttEnvironment environment{work.Path(), "", "", "/home/x"};

  EXPECT_EQ(Prepare(options, environment).settings.password, "from-the-credential");
  // The credential stays in place, so this shows that the file named by the option wins over it.
  options.mqttPasswordFile = work.Path() + "/file";
  EXPECT_EQ(Prepare(options, environment).settings.password, "from-the-file");
  EXPECT_EQ(Prepare(Options("mqtt://door@broker"), {}).settings.password, "") << "neither: none";

  options.mqttPasswordFile = work.Path() + "/missing";
  Prepared missing = Prepare(options, environment);
  EXPECT_EQ(missing.status, -1);
  EXPECT_NE(missing.error.find("cannot read the password file " + work.Path() + "/missing"), std::string::npos);

  // An empty first line is an error, not a reason to look further down. The second line holds a
  // word that the error must not repeat.
  ASSERT_EQ(WriteFile(work.Path() + "/empty", "\nsecret on line two\n"), 0);
  options.mqttPasswordFile = work.Path() + "/empty";
  Prepared empty = Prepare(options, environment);
  EXPECT_EQ(empty.status, -1);
  EXPECT_NE(empty.error.find("holds no password"), std::string::npos) << empty.error;
  EXPECT_EQ(empty.error.find("secret"), std::string::npos) << "the file's text shown: " << empty.error;

  // The unit's fallback without a password file: one newline, no password.
  TempDir fallback;
  // The same lone newline that is refused in a file named by the option counts here as no
  // credential, so a URL without a user still gives status 0.
  ASSERT_EQ(WriteFile(fallback.Path() + "/mqtt-password", "\n"), 0);
  const Prepared none = Prepare(Options("mqtt://broker"), {fallback.Path(), "", "", "/home/x"});
  EXPECT_EQ(none.status, 0) << none.error;
  EXPECT_EQ(none.settings.password, "");

  Prepared noUser = Prepare(Options("mqtt://broker"), environment);
  EXPECT_EQ(noUser.status, -1) << "a credential without a user name to go with it";
  EXPECT_NE(noUser.error.find("without a user name"), std::string::npos) << noUser.error;
  EXPECT_EQ(noUser.error.find("from-the-credential"), std::string::npos) << noUser.error;
}

// What is no password file (nor CA certificate) is refused without a wait
// and without a word of its contents; one that others may read is taken with a warning, and the
// process holding a password cannot be dumped.
TEST(MqttSetup, APasswordFileIsARegularFileWithAFirstLineMqttCanCarry) {
  TempDir work;
  const std::string fifo = work.Path() + "/fifo";
  // Opening a FIFO to read blocks until a writer comes, and none does here, so its type has to be
  // found without such a wait or the test would hang.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string tooLong = work.Path() + "/too-long";
  // One repeated letter makes a leak easy to find: the word password has only two s in a row, so
  // "sss" in the error would come from the file's text.
  ASSERT_EQ(WriteFile(tooLong, std::string(100000, 's') + "\n"), 0);
  struct Case {
    std::string file;
    std::string said;
  };
  const Case refused[] = {
      {fifo, "the password file " + fifo + " is a FIFO, not a regular file"},
      {work.Path(), "the password file " + work.Path() + " is a directory, not a regular file"},
      {tooLong, "the first line of the password file " + tooLong + " is longer than 65535 bytes"},
  };
  shell::ReadOptions options = Options("mqtt://door@broker");
  for (const Case& c : refused) {
    options.mqttPasswordFile = c.file;
    const Prepared prepared = Prepare(options, {});
    EXPECT_EQ(prepared.status, -1) << c.file;
    // rfind with position 0 matches only at the start, so the error must begin with this text but
    // may go on after it.
    EXPECT_EQ(prepared.error.rfind(c.said, 0), 0u) << prepared.error;
    EXPECT_EQ(prepared.error.find("sss"), std::string::npos) << prepared.error;
  }

  // Without this the password file left by the loop would be refused first, and the CA
  // certificate's message would not be reached.
  options.mqttPasswordFile.clear();
  options.mqttCa = fifo;
  const Prepared ca = Prepare(options, {"", "", "", "/home/u"});
  EXPECT_EQ(ca.status, -1);
  EXPECT_EQ(ca.error, "the CA certificate " + fifo + " is a FIFO, not a regular file");
  options.mqttCa.clear();

  const std::string file = work.Path() + "/password";
  ASSERT_EQ(WriteFile(file, "secret\n"), 0);
  options.mqttPasswordFile = file;
  // Modes 0600 and 0400 give no warning. 0640 and 0604 each give one, as 044 covers the read bits
  // of group and others: 0640 & 044 is 040.
  for (const mode_t mode : {0600, 0400, 0640, 0604}) {
    ASSERT_EQ(chmod(file.c_str(), mode), 0);
    const Prepared prepared = Prepare(options, {"", "", "", "/home/u"});
    ASSERT_EQ(prepared.status, 0) << prepared.error;
    EXPECT_EQ(prepared.settings.password, "secret");
    const bool othersRead = (mode & 044) != 0;
    ASSERT_EQ(prepared.warnings.size(), othersRead ? 1u : 0u) << std::oct << mode;
    if (othersRead) {
      // The octal digits are rebuilt by division: 0640 is 416, and 416 / 64 is 6, 416 / 8 % 8 is
      // 4, 416 % 8 is 0.
      EXPECT_EQ(prepared.warnings[0], "the password file " + file + " can be read by others than its owner (mode 0" +
                                          std::to_string(mode / 64) + std::to_string(mode / 8 % 8) +
                                          std::to_string(mode % 8) + "); chmod go-rwx " + file);
    }
  }
  // The flag belongs to the whole process, so this reads what the Prepare calls before it left
  // behind; 0 means not dumpable.
  EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0) << "a process that holds a password can be dumped";
}

// The client certificate's key: from --mqtt-key, else from the unit's
// credential mqtt-key, whose fallback (a newline) is none; a key without a
// certificate and a certificate without a key are refused. The key file
// keeps the password file's rules: a FIFO is refused unopened, one that
// others may read taken with a warning.
TEST(MqttSetup, TheClientKeyFromItsFileElseFromTheCredential) {
  TempDir work;
  TempDir credentials;
  TempDir fallback;
  const std::string key = work.Path() + "/key.pem";
  ASSERT_EQ(WriteFile(key, "a key\n"), 0);
  ASSERT_EQ(chmod(key.c_str(), 0600), 0);
  ASSERT_EQ(WriteFile(credentials.Path() + "/mqtt-key", "the credential's key\n"), 0);
  ASSERT_EQ(WriteFile(fallback.Path() + "/mqtt-key", "\n"), 0);
  const shell::MqttEnvironment unit{credentials.Path(), "", "", "/home/u"};
  const shell::MqttEnvironment unitWithout{fallback.Path(), "", "", "/home/u"};
  shell::ReadOptions options = Options("mqtts://broker");
  // The test puts no file at this path and still expects status 0 with it near the end: the
  // certificate is carried as a path.
  options.mqttCert = "/etc/norq-read/door1.pem";

  // Unlike the password, the key is handed on as a path, so the setting names the credential's
  // file and not its text.
  EXPECT_EQ(Prepare(options, unit).settings.keyFile, credentials.Path() + "/mqtt-key");
  options.mqttKey = key;
  const Prepared given = Prepare(options, unit);
  EXPECT_EQ(given.settings.keyFile, key);
  EXPECT_EQ(given.settings.certFile, "/etc/norq-read/door1.pem");
  EXPECT_TRUE(given.warnings.empty());
  // With the option cleared, the next call has only the credential to turn to, and that one is a
  // bare newline.
  options.mqttKey.clear();

  const Prepared none = Prepare(options, unitWithout);
  EXPECT_EQ(none.status, -1);
  EXPECT_EQ(none.error,
            "the certificate /etc/norq-read/door1.pem needs its key: --mqtt-key FILE, or for the unit "
            "/etc/norq-read/INSTANCE.key");
  EXPECT_EQ(Prepare(Options("mqtts://broker"), unitWithout).status, 0) << "the unit without a key file";
  // The stray key is refused with TLS and without it, so the URL's scheme does not hide the
  // mistake.
  for (const char* url : {"mqtts://broker", "mqtt://broker"}) {
    const Prepared alone = Prepare(Options(url), unit);
    EXPECT_EQ(alone.status, -1) << url;
    EXPECT_NE(alone.error.find("the credential mqtt-key is a key without a certificate"), std::string::npos)
        << alone.error;
  }

  const std::string fifo = work.Path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  options.mqttKey = fifo;
  // This environment has no place for a spool either, so the exact text also shows that the key is
  // complained of first.
  const Prepared notAFile = Prepare(options, {});
  EXPECT_EQ(notAFile.status, -1);
  EXPECT_EQ(notAFile.error, "the key file " + fifo + " is a FIFO, not a regular file");
  ASSERT_EQ(chmod(key.c_str(), 0640), 0);
  options.mqttKey = key;
  const Prepared readable = Prepare(options, {"", "", "", "/home/u"});
  EXPECT_EQ(readable.status, 0) << readable.error;
  ASSERT_EQ(readable.warnings.size(), 1u);
  EXPECT_EQ(readable.warnings[0],
            "the key file " + key + " can be read by others than its owner (mode 0640); chmod go-rwx " + key);
  EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0) << "a process that holds a key can be dumped";
}

TEST(MqttSetup, TopicsUnderTheUrlsBaseElseNorqAndTheName) {
  // A path in the URL replaces the whole default base: neither norq nor the reader's name is added
  // to it.
  EXPECT_EQ(Prepare(Options("mqtt://broker/site/door1"), {"", "", "", "/h"}).settings.base, "site/door1");
  const Prepared prepared = Prepare(Options("mqtt://broker"), {"", "", "", "/h"});
  ASSERT_EQ(prepared.status, 0) << prepared.error;
  EXPECT_EQ(prepared.settings.base, "norq/door1");
  EXPECT_EQ(prepared.settings.name, "door1");
}

TEST(MqttSetup, TheSpoolFromTheOptionTheUnitOrTheUsersStateDirectory) {
  shell::ReadOptions options = Options("mqtt://broker");
  // The unit's value may list several directories parted by colons. The first is taken as it
  // stands, while the two fallbacks below get norq-read and the reader's name appended.
  EXPECT_EQ(Prepare(options, {"", "/var/lib/norq-read/ttyUSB0:/other", "/x/state", "/home/u"}).spoolDir,
            "/var/lib/norq-read/ttyUSB0");
  EXPECT_EQ(Prepare(options, {"", "", "/x/state", "/home/u"}).spoolDir, "/x/state/norq-read/door1");
  EXPECT_EQ(Prepare(options, {"", "", "", "/home/u"}).spoolDir, "/home/u/.local/state/norq-read/door1");
  EXPECT_EQ(Prepare(options, {"", "", "relative", "/home/u"}).spoolDir, "/home/u/.local/state/norq-read/door1")
      << "a relative XDG_STATE_HOME is to be ignored";
  // With no option, unit, state directory or home there is nowhere to put the spool, and the error
  // names the option that settles it.
  const Prepared none = Prepare(options, {});
  EXPECT_EQ(none.status, -1);
  EXPECT_NE(none.error.find("give --spool DIR"), std::string::npos) << none.error;
  options.spool = "/given";
  EXPECT_EQ(Prepare(options, {"", "/var/lib/norq-read/x", "", "/home/u"}).spoolDir, "/given");
}

// --mqtt-fresh, --mqtt-keepalive and --mqtt-health are seconds.
TEST(MqttSetup, TheFreshWindowTheKeepAliveAndTheHealthPeriodAreSeconds) {
  shell::ReadOptions options = Options("mqtt://broker");
  options.freshSeconds = 30;
  options.keepAliveSeconds = 60;
  options.healthSeconds = 15;
  const Prepared prepared = Prepare(options, {"", "", "", "/home/x"});
  ASSERT_EQ(prepared.status, 0) << prepared.error;
  // The fresh window and the health period are kept in milliseconds, 30 becoming 30000, while the
  // keep-alive stays in seconds.
  EXPECT_EQ(prepared.settings.freshMs, 30000);
  EXPECT_EQ(prepared.settings.keepAliveSeconds, 60);
  EXPECT_EQ(prepared.settings.healthMs, 15000);
}

}  // namespace
