// The spool of cards that wait for the broker: order, the bound, what a
// second run finds, the sequence numbers across runs, the names it makes.

#include "read/mqtt/card_spool.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "linekit/temp_dir.h"
#include "read/mqtt/mqtt_messages.h"
#include "tests/support/test_files.h"

using linekit::TempDir;
using testing_support::NamesIn;
using testing_support::ReadAll;
using testing_support::WriteFile;

namespace {

std::string CardName(uint64_t seq) {
  const std::string digits = std::to_string(seq);
  return std::string(20 - digits.size(), '0') + digits + ".card";
}

// Card seq's message, as norq-read writes one.
std::string CardMessageOf(uint64_t seq) {
  std::string card;
  EXPECT_EQ(shell::CardMessage(R"({"time": "t", "data": "12 34 56 78 9A", "status": "Daten OK", "port": null, )"
                               R"("device": "/dev/ttyUSB0"})",
                               "door1", seq, card),
            0);
  return card;
}

std::vector<uint64_t> Waiting(const shell::CardSpool& spool) {
  return {spool.Waiting().begin(), spool.Waiting().end()};
}

// For the tests whose cards are any text.
const shell::CardSpool::CardCheck kAnyText = [](uint64_t, const std::string&) { return true; };

std::string Payload(shell::CardSpool& spool, uint64_t seq) {
  std::string payload, error;
  EXPECT_EQ(spool.Read(seq, payload, error), 0) << error;
  return payload;
}

TEST(CardSpool, KeepsCardsInOrderAcrossARunAndGoesOnCounting) {
  TempDir work;
  const std::string dir = work.Path() + "/state/norq-read/door1";  // made with its parents
  std::string error;
  {
    shell::CardSpool spool;
    ASSERT_EQ(spool.Open(dir, 10, kAnyText, error), 0) << error;
    EXPECT_EQ(spool.NextSeq(), 1u);
    for (const char* card : {"a", "b", "c"}) ASSERT_EQ(spool.Add(card, error), 0) << error;
    spool.Remove(2);  // acknowledged out of order
    EXPECT_EQ(Waiting(spool), (std::vector<uint64_t>{1, 3}));
  }
  struct stat info {};
  ASSERT_EQ(stat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  {
    shell::CardSpool again;
    ASSERT_EQ(again.Open(dir, 10, kAnyText, error), 0) << error;
    EXPECT_EQ(Waiting(again), (std::vector<uint64_t>{1, 3}));
    EXPECT_EQ(Payload(again, 1), "a");
    EXPECT_EQ(Payload(again, 3), "c");
    EXPECT_EQ(again.NextSeq(), 4u);
    // Every card taken: the next run still goes on after the last number.
    again.Remove(1);
    again.Remove(3);
    EXPECT_EQ(NamesIn(dir), (std::vector<std::string>{"00000000000000000003.last", "lock"}));
  }
  shell::CardSpool third;
  ASSERT_EQ(third.Open(dir, 10, kAnyText, error), 0) << error;
  EXPECT_TRUE(third.Waiting().empty());
  EXPECT_EQ(third.NextSeq(), 4u);
}

TEST(CardSpool, WhenFullTheOldestGo) {
  TempDir work;
  shell::CardSpool spool;
  std::string error;
  ASSERT_EQ(spool.Open(work.Path(), 3, kAnyText, error), 0) << error;
  for (const char* card : {"1", "2", "3", "4", "5"}) ASSERT_EQ(spool.Add(card, error), 0) << error;
  EXPECT_EQ(Waiting(spool), (std::vector<uint64_t>{3, 4, 5}));
  EXPECT_EQ(spool.Dropped(), 2u);
  EXPECT_EQ(NamesIn(work.Path()), (std::vector<std::string>{"00000000000000000003.card", "00000000000000000004.card",
                                                            "00000000000000000005.card", "lock"}));
  EXPECT_EQ(ReadAll(work.Path() + "/00000000000000000005.card"), "5\n");
}

TEST(CardSpool, TakesOnlyItsOwnNamesAndDropsWritesCutShort) {
  TempDir work;
  const std::string dir = work.Path();
  ASSERT_EQ(WriteFile(dir + "/00000000000000000007.card", "seven\n"), 0);
  ASSERT_EQ(WriteFile(dir + "/00000000000000000010.card", "{\"cut short"), 0);
  ASSERT_EQ(WriteFile(dir + "/8.card", "not one of its names"), 0);
  ASSERT_EQ(WriteFile(dir + "/99999999999999999999.card", "past the largest number"), 0);
  ASSERT_EQ(WriteFile(dir + "/00000000000000000011.last", "left over"), 0);
  ASSERT_EQ(WriteFile(dir + "/00000000000000000012.last", ""), 0);
  // A card being written when a crash came: never in the spool, and cleared.
  ASSERT_EQ(WriteFile(dir + "/00000000000000000013.card.part", "{\"half"), 0);
  // Parts of other programs' that share the folder stay.
  ASSERT_EQ(WriteFile(dir + "/film.mkv.part", "a download"), 0);
  ASSERT_EQ(WriteFile(dir + "/00000000000000000014.part", "no card's part"), 0);
  shell::CardSpool spool;
  std::string error;
  ASSERT_EQ(spool.Open(dir, 10, kAnyText, error), 0) << error;
  EXPECT_EQ(Waiting(spool), (std::vector<uint64_t>{7}));
  EXPECT_EQ(Payload(spool, 7), "seven");
  EXPECT_EQ(spool.NextSeq(), 13u) << "the kept number counts when it is the larger";
  EXPECT_EQ(NamesIn(dir), (std::vector<std::string>{"00000000000000000007.card", "00000000000000000012.last",
                                                    "00000000000000000014.part", "8.card", "99999999999999999999.card",
                                                    "film.mkv.part", "lock"}));
}

TEST(CardSpool, RefusesASecondUser) {
  TempDir work;
  std::string error;
  shell::CardSpool first;
  ASSERT_EQ(first.Open(work.Path(), 10, kAnyText, error), 0) << error;
  shell::CardSpool second;
  EXPECT_EQ(second.Open(work.Path(), 10, kAnyText, error), -1);
  EXPECT_NE(error.find("in use by another norq-read"), std::string::npos) << error;
}

TEST(CardSpool, ACardTheDiskDoesNotTakeIsKeptInMemory) {
  TempDir work;
  shell::CardSpool spool;
  std::string error;
  ASSERT_EQ(spool.Open(work.Path(), 10, kAnyText, error), 0) << error;
  // A directory where the card's file goes: no write, even for root.
  ASSERT_EQ(mkdir((work.Path() + "/00000000000000000001.card").c_str(), 0700), 0);
  EXPECT_EQ(spool.Add("kept", error), -1);
  EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
  EXPECT_EQ(Waiting(spool), (std::vector<uint64_t>{1}));
  EXPECT_EQ(Payload(spool, 1), "kept");
  ASSERT_EQ(spool.Add("on disk", error), 0) << error;
  EXPECT_EQ(ReadAll(work.Path() + "/00000000000000000002.card"), "on disk\n");
  spool.Remove(1);
  EXPECT_EQ(Waiting(spool), (std::vector<uint64_t>{2}));
}

// Held in memory, a card is written when the disk takes it again; what it
// still does not take is counted, for a program that ends to say.
TEST(CardSpool, CardsHeldInMemoryAreWrittenWhenTheDiskTakesThem) {
  TempDir work;
  shell::CardSpool spool;
  std::string error;
  ASSERT_EQ(spool.Open(work.Path(), 10, kAnyText, error), 0) << error;
  for (const char* seq : {"1", "2"})
    ASSERT_EQ(mkdir((work.Path() + "/0000000000000000000" + seq + ".card").c_str(), 0700), 0);
  EXPECT_EQ(spool.Add("first", error), -1);
  EXPECT_EQ(spool.Add("second", error), -1);
  ASSERT_EQ(rmdir((work.Path() + "/00000000000000000001.card").c_str()), 0);
  error.clear();
  EXPECT_EQ(spool.WriteHeldCards(error), 1u) << "the second is still in the way";
  EXPECT_NE(error.find("cannot write " + work.Path() + "/00000000000000000002.card"), std::string::npos) << error;
  EXPECT_EQ(ReadAll(work.Path() + "/00000000000000000001.card"), "first\n");
  ASSERT_EQ(rmdir((work.Path() + "/00000000000000000002.card").c_str()), 0);
  EXPECT_EQ(spool.WriteHeldCards(error), 0u) << error;
  EXPECT_EQ(ReadAll(work.Path() + "/00000000000000000002.card"), "second\n");
  EXPECT_EQ(Waiting(spool), (std::vector<uint64_t>{1, 2}));
}

// What Add calls, and on what, to make a card last: the part's data synced
// before the part becomes the card, and the directory synced after, so that
// no power loss leaves the card's name on a file without its data.
std::vector<std::string> diskCalls;

std::string Named(int fd) {
  char path[4096];
  const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
  const std::string name = n > 0 ? std::string(path, static_cast<size_t>(n)) : "?";
  return name.substr(name.rfind('/') + 1);
}

TEST(CardSpool, ACardsDataIsSyncedBeforeItsNameAndTheDirectoryAfter) {
  TempDir work;
  const std::string dir = work.Path() + "/spool";
  shell::CardSpool spool;
  std::string error;
  ASSERT_EQ(spool.Open(dir, 10, kAnyText, error), 0) << error;
  shell::CardSpool::DiskCalls calls;
  calls.dataSync = [](int fd) {
    diskCalls.push_back("data of " + Named(fd));
    return fdatasync(fd);
  };
  calls.renameAt = [](int fromDir, const char* from, int toDir, const char* to) {
    diskCalls.push_back(std::string("rename ") + from + " to " + to);
    return renameat(fromDir, from, toDir, to);
  };
  calls.sync = [](int fd) {
    diskCalls.push_back("all of " + Named(fd));
    return fsync(fd);
  };
  spool.UseDiskCalls(calls);
  diskCalls.clear();
  ASSERT_EQ(spool.Add("card", error), 0) << error;
  EXPECT_EQ(diskCalls, (std::vector<std::string>{
                           "data of 00000000000000000001.card.part",
                           "rename 00000000000000000001.card.part to 00000000000000000001.card",
                           "all of spool",
                       }));
}

// The spool's bound as promised: a hundred thousand cards wait; the next
// one makes the oldest go.
TEST(CardSpool, HoldsAHundredThousandCardsAndDropsTheOldestForTheNext) {
  TempDir work;
  const std::string dir = work.Path() + "/spool";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const auto message = CardMessageOf;
  for (uint64_t seq = 1; seq <= 100000; ++seq) {
    char name[32];
    std::snprintf(name, sizeof name, "/%020llu.card", static_cast<unsigned long long>(seq));
    ASSERT_EQ(WriteFile(dir + name, message(seq) + "\n"), 0) << name;
  }
  shell::CardSpool spool;
  std::string error;
  ASSERT_EQ(spool.Open(dir, shell::CardSpool::kDefaultLimit, shell::IsCardMessage, error), 0) << error;
  EXPECT_EQ(spool.Size(), 100000u);
  EXPECT_EQ(spool.Dropped(), 0u);
  ASSERT_EQ(spool.Add(message(100001), error), 0) << error;
  EXPECT_EQ(spool.Size(), 100000u);
  EXPECT_EQ(spool.Dropped(), 1u);
  EXPECT_EQ(spool.Waiting().front(), 2u);
  EXPECT_EQ(spool.Waiting().back(), 100001u);
  EXPECT_EQ(NamesIn(dir).size(), 100000u + 1) << "the cards and the lock";
}

// As ssh has it for its files: a directory another user may write in could
// hold their cards, published under this reader's name.
TEST(CardSpool, RefusesADirectoryOfAnotherUserOrThatOthersMayWriteIn) {
  struct Case {
    mode_t mode;
    uid_t owner;  // the user's own when it is ours
    std::string said;
  };
  std::vector<Case> cases = {
      {0700, geteuid(), ""},
      {0755, geteuid(), ""},
      {0777, geteuid(), "others than its owner may write in it (mode 0777); chmod go-w "},
      {0770, geteuid(), "others than its owner may write in it (mode 0770); chmod go-w "},
      {01733, geteuid(), "others than its owner may write in it (mode 1733); chmod go-w "},
  };
  if (geteuid() == 0) cases.push_back({0700, 65534, "it belongs to uid 65534, not to uid 0, who runs norq-read"});
  for (const Case& c : cases) {
    TempDir work;
    const std::string dir = work.Path() + "/spool";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
    ASSERT_EQ(chown(dir.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    shell::CardSpool spool;
    std::string error;
    const int opened = spool.Open(dir, 10, kAnyText, error);
    if (c.said.empty()) {
      EXPECT_EQ(opened, 0) << std::oct << c.mode << ": " << error;
      continue;
    }
    EXPECT_EQ(opened, -1) << std::oct << c.mode;
    EXPECT_EQ(error.rfind("the spool " + dir + " is refused: " + c.said, 0), 0u) << error;
    EXPECT_EQ(NamesIn(dir), std::vector<std::string>{}) << "not even its lock made";
  }
}

// Whatever lies under a card's name that norq-read cannot have written is
// set aside with a line and never published: it is judged before it is
// opened, so a FIFO holds nothing up and a huge file is not read.
TEST(CardSpool, SetsAsideWhatNoCardOfItsOwnCanBe) {
  TempDir work;
  const std::string dir = work.Path();
  const auto name = [](uint64_t seq) {
    std::string digits = std::to_string(seq);
    return std::string(20 - digits.size(), '0') + digits + ".card";
  };
  const auto path = [&](uint64_t seq) { return dir + "/" + name(seq); };
  const shell::CardSpool::CardCheck numbered = [](uint64_t seq, const std::string& payload) {
    return payload == "card " + std::to_string(seq);
  };
  struct Case {
    uint64_t seq;
    std::string reason;
  };
  ASSERT_EQ(WriteFile(path(3), "card 3\n"), 0);
  ASSERT_EQ(mkfifo(path(1).c_str(), 0600), 0);
  ASSERT_EQ(symlink(path(3).c_str(), path(2).c_str()), 0);
  ASSERT_EQ(WriteFile(path(4), "card 5\n"), 0);
  ASSERT_EQ(WriteFile(path(5), "card 5"), 0);
  ASSERT_EQ(truncate(path(5).c_str(), 200 * 1000 * 1000), 0);
  ASSERT_EQ(mkdir(path(6).c_str(), 0700), 0);
  ASSERT_EQ(WriteFile(path(7), "card 7\ncard 7\n"), 0);
  std::vector<Case> cases = {
      {1, "a FIFO"},
      {2, "a symbolic link"},
      {4, "no card message of number 4"},
      {5, "200000000 bytes, more than a card's 65536"},
      {6, "a directory"},
      {7, "no card message of number 7"},
  };
  if (geteuid() == 0) {
    ASSERT_EQ(WriteFile(path(8), "card 8\n"), 0);
    ASSERT_EQ(chown(path(8).c_str(), 65534, 65534), 0);
    cases.push_back({8, "a file of uid 65534, not of this program's user"});
  }
  shell::CardSpool spool;
  std::string error;
  ASSERT_EQ(spool.Open(dir, 10, numbered, error), 0) << error;
  EXPECT_EQ(Waiting(spool), std::vector<uint64_t>{3});
  EXPECT_EQ(Payload(spool, 3), "card 3");
  EXPECT_EQ(spool.NextSeq(), cases.back().seq + 1) << "a number set aside is not given again";
  ASSERT_EQ(spool.SetAsideLines().size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string& line = spool.SetAsideLines()[i];
    const std::string said = "the spool " + dir + " holds " + name(c.seq) + ", " + c.reason +
                             ", which is no card norq-read wrote; set aside as " + name(c.seq) + ".refused";
    EXPECT_NE(std::find(spool.SetAsideLines().begin(), spool.SetAsideLines().end(), said + ", not published"),
              spool.SetAsideLines().end())
        << said << "\nnot among, for one: " << line;
    struct stat info {};
    EXPECT_EQ(lstat((path(c.seq) + ".refused").c_str(), &info), 0) << c.reason;
    EXPECT_NE(lstat(path(c.seq).c_str(), &info), 0) << c.reason << ": left under a card's name";
  }

  // What lies under a card's name when it is to be published is judged again.
  ASSERT_EQ(unlink(path(3).c_str()), 0);
  ASSERT_EQ(mkfifo(path(3).c_str(), 0600), 0);
  std::string payload;
  EXPECT_EQ(spool.Read(3, payload, error), -1);
  EXPECT_NE(error.find(name(3) + ", a FIFO, which is no card norq-read wrote; set aside"), std::string::npos) << error;
  EXPECT_TRUE(spool.Waiting().empty()) << "a card set aside still waits";
}

// A card number that leaves none for the next refuses the spool, rather than
// go round to 0 or on past what a subscriber can read.
TEST(CardSpool, ACardNumberAtTheLastThereIsRefusesTheSpool) {
  for (const char* planted : {"18446744073709551615.last", "18446744073709551615.card", "09223372036854775807.last"}) {
    TempDir work;
    ASSERT_EQ(WriteFile(work.Path() + "/" + planted, "x\n"), 0);
    shell::CardSpool spool;
    std::string error;
    EXPECT_EQ(spool.Open(work.Path(), 10, kAnyText, error), -1) << planted;
    EXPECT_NE(error.find("where norq-read numbers cards up to 9223372036854775807 alone"), std::string::npos)
        << planted << ": " << error;
  }
  TempDir work;
  ASSERT_EQ(WriteFile(work.Path() + "/09223372036854775806.last", ""), 0);
  shell::CardSpool spool;
  std::string error;
  ASSERT_EQ(spool.Open(work.Path(), 10, kAnyText, error), 0) << error;
  EXPECT_EQ(spool.NextSeq(), shell::CardSpool::kLargestSeq);
  EXPECT_EQ(spool.Add("the last", error), 0) << error;
  EXPECT_EQ(spool.Add("one too many", error), -1);
  EXPECT_EQ(Waiting(spool), std::vector<uint64_t>{shell::CardSpool::kLargestSeq});
}

// A card's message over two lines is still a card's JSON, but no file Add
// writes (a card is one line): it is set aside, never published.
TEST(CardSpool, ACardFileOfTwoLinesIsSetAside) {
  TempDir work;
  const std::string dir = work.Path();
  const std::string twoLines = nlohmann::ordered_json::parse(CardMessageOf(1)).dump(1);
  ASSERT_NE(twoLines.find('\n'), std::string::npos);
  ASSERT_TRUE(shell::IsCardMessage(1, twoLines)) << "a card but for its lines";
  ASSERT_EQ(WriteFile(dir + "/" + CardName(1), twoLines + "\n"), 0);
  ASSERT_EQ(WriteFile(dir + "/" + CardName(2), CardMessageOf(2) + "\n"), 0);
  shell::CardSpool spool;
  std::string error;
  ASSERT_EQ(spool.Open(dir, 10, shell::IsCardMessage, error), 0) << error;
  EXPECT_EQ(Waiting(spool), std::vector<uint64_t>{2});
  EXPECT_EQ(ReadAll(dir + "/" + CardName(1) + ".refused"), twoLines + "\n");
}

// A card set aside takes no other file's place: where its .refused name is
// taken, both stay as they are, and the card is not published.
TEST(CardSpool, ACardSetAsideNeverTakesAnotherFilesPlace) {
  TempDir work;
  const std::string dir = work.Path();
  ASSERT_EQ(WriteFile(dir + "/" + CardName(2), "planted\n"), 0);
  ASSERT_EQ(WriteFile(dir + "/" + CardName(2) + ".refused", "set aside before\n"), 0);
  ASSERT_EQ(WriteFile(dir + "/" + CardName(3), "three\n"), 0);
  shell::CardSpool spool;
  std::string error;
  ASSERT_EQ(spool.Open(
                dir, 10, [](uint64_t, const std::string& payload) { return payload != "planted"; }, error),
            0)
      << error;
  EXPECT_EQ(Waiting(spool), std::vector<uint64_t>{3});
  EXPECT_EQ(ReadAll(dir + "/" + CardName(2) + ".refused"), "set aside before\n");
  EXPECT_EQ(ReadAll(dir + "/" + CardName(2)), "planted\n");
  EXPECT_EQ(spool.SetAsideLines(),
            std::vector<std::string>{"the spool " + dir + " holds " + CardName(2) +
                                     ", no card message of number 2, which is no card norq-read wrote; not published, "
                                     "and left as it is, since " +
                                     CardName(2) + ".refused is there already"});
}

// What a spool opened at dir says, once it has taken a card: nothing, or
// why it was not opened or took none.
std::string OpenSays(const std::string& dir) {
  shell::CardSpool spool;
  std::string error;
  if (spool.Open(dir, 10, kAnyText, error) == 0) spool.Add("card", error);
  return error;
}

// What body says when run in a child process of its own, which may change
// its user or its root folder for good.
std::string InChild(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const std::string said = body();
    const ssize_t written = write(fds[1], said.data(), said.size());
    _exit(written == static_cast<ssize_t>(said.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "the child failed: " + said;
  return said;
}

std::string BecomeUser(uid_t uid) {
  if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
    return "SKIP: cannot become uid " + std::to_string(uid) + ": " + std::strerror(errno);
  return "";
}

// Every name under dir, for a refusal to leave as it found them.
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    names.push_back(entry.path().string() + " " + std::to_string(static_cast<int>(entry.symlink_status().type())));
  std::sort(names.begin(), names.end());
  return names;
}

// As ssh has it for the folders above its files, along the whole path:
// nobody but root and the user may change where the spool's path leads,
// or their link or folder could send it into a folder of theirs (their
// cards published as this reader's) or of the user's (the user's files
// changed by the spool). A refusal is one line, and leaves everything as it
// was. What needs files of another user is tried only as root.
TEST(CardSpool, RefusesAPathThatAnotherUserMayChange) {
  constexpr uid_t other = 65534;
  const std::string me = std::to_string(geteuid());
  struct Case {
    std::string what;
    bool needsRoot;
    std::function<std::string(const std::string& work)> layOut;  // the spool's path
    std::string lands;  // where it is, under the test's folder; empty when refused
    std::string said;   // after "is refused: ", WORK for the test's folder
  };
  const std::string yourOwn = "give --spool DIR of your own";
  const std::vector<Case> cases = {
      {"a link of the user's", false,
       [](const std::string& work) {
         EXPECT_EQ(mkdir((work + "/real").c_str(), 0700), 0);
         EXPECT_EQ(symlink("real", (work + "/link").c_str()), 0);
         return work + "/link/spool";
       },
       "/real/spool", ""},
      {"a sticky folder open to all, as /tmp", false,
       [](const std::string& work) {
         EXPECT_EQ(mkdir((work + "/tmp").c_str(), 0700), 0);
         EXPECT_EQ(chmod((work + "/tmp").c_str(), 01777), 0);
         return work + "/tmp/spool";
       },
       "/tmp/spool", ""},
      {"a path through . and ..", false, [](const std::string& work) { return work + "/a/./../b/spool"; }, "/b/spool",
       ""},
      {"a folder on the way its group may write in", false,
       [](const std::string& work) {
         EXPECT_EQ(mkdir((work + "/group").c_str(), 0700), 0);
         EXPECT_EQ(chmod((work + "/group").c_str(), 0775), 0);
         return work + "/group/spool";
       },
       "",
       "WORK/group on its way may be written by others than its owner (mode 0775); chmod go-w WORK/group, or " +
           yourOwn},
      {"a link of the user's through a folder all may write in", false,
       [](const std::string& work) {
         EXPECT_EQ(mkdir((work + "/open").c_str(), 0700), 0);
         EXPECT_EQ(mkdir((work + "/open/real").c_str(), 0700), 0);
         EXPECT_EQ(chmod((work + "/open").c_str(), 0777), 0);
         EXPECT_EQ(symlink((work + "/open/real").c_str(), (work + "/link").c_str()), 0);
         return work + "/link/spool";
       },
       "",
       "WORK/open on its way may be written by others than its owner (mode 0777); chmod go-w WORK/open, or " + yourOwn},
      {"a relative path below a folder its group may write in", false,
       [](const std::string& work) {
         EXPECT_EQ(mkdir((work + "/group").c_str(), 0700), 0);
         EXPECT_EQ(mkdir((work + "/group/here").c_str(), 0700), 0);
         EXPECT_EQ(chmod((work + "/group").c_str(), 0770), 0);
         EXPECT_EQ(chdir((work + "/group/here").c_str()), 0);
         return std::string("spool");
       },
       "",
       "WORK/group on its way may be written by others than its owner (mode 0770); chmod go-w WORK/group, or " +
           yourOwn},
      {"another user's link in a sticky folder, to the user's downloads", true,
       [](const std::string& work) {
         EXPECT_EQ(mkdir((work + "/shared").c_str(), 0700), 0);
         EXPECT_EQ(chmod((work + "/shared").c_str(), 01777), 0);
         EXPECT_EQ(mkdir((work + "/downloads").c_str(), 0700), 0);
         EXPECT_EQ(WriteFile(work + "/downloads/film.mkv.part", "half a film"), 0);
         EXPECT_EQ(symlink((work + "/downloads").c_str(), (work + "/shared/spool").c_str()), 0);
         EXPECT_EQ(lchown((work + "/shared/spool").c_str(), other, other), 0);
         return work + "/shared/spool";
       },
       "",
       "WORK/shared/spool on its way is a symbolic link of uid 65534, which neither root nor uid " + me +
           ", who runs norq-read, made; " + yourOwn},
      {"a folder on the way of another user", true,
       [](const std::string& work) {
         EXPECT_EQ(mkdir((work + "/theirs").c_str(), 0755), 0);
         EXPECT_EQ(chown((work + "/theirs").c_str(), other, other), 0);
         return work + "/theirs/spool";
       },
       "",
       "WORK/theirs on its way belongs to uid 65534, neither root nor uid " + me + ", who runs norq-read; " + yourOwn},
      {"a sticky folder of another user", true,
       [](const std::string& work) {
         EXPECT_EQ(mkdir((work + "/theirs").c_str(), 0700), 0);
         EXPECT_EQ(chown((work + "/theirs").c_str(), other, other), 0);
         EXPECT_EQ(chmod((work + "/theirs").c_str(), 01777), 0);
         return work + "/theirs/spool";
       },
       "",
       "WORK/theirs on its way belongs to uid 65534, neither root nor uid " + me + ", who runs norq-read; " + yourOwn},
  };
  const int here = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(here, 0);
  for (const Case& c : cases) {
    if (c.needsRoot && geteuid() != 0) {
      std::printf("not tried, since it needs root to make files of another user: %s\n", c.what.c_str());
      continue;
    }
    TempDir work;
    const std::string spool = c.layOut(work.Path());
    const std::vector<std::string> before = Tree(work.Path());
    const std::string said = OpenSays(spool);
    ASSERT_EQ(fchdir(here), 0);
    if (c.said.empty()) {
      EXPECT_EQ(said, "") << c.what;
      EXPECT_EQ(NamesIn(work.Path() + c.lands), (std::vector<std::string>{CardName(1), "lock"})) << c.what;
      continue;
    }
    std::string expected = "the spool " + spool + " is refused: " + c.said;
    for (size_t at; (at = expected.find("WORK")) != std::string::npos;) expected.replace(at, 4, work.Path());
    EXPECT_EQ(said, expected) << c.what;
    EXPECT_EQ(Tree(work.Path()), before) << c.what << ": something made or changed";
  }
  close(here);
}

// The root folder is nobody's spool, root's neither: as root, tried in a
// root folder of the test's own.
TEST(CardSpool, RefusesTheRootFolder) {
  TempDir work;
  for (const std::string root : {"/", "//.", "/.."}) {
    const std::string said = InChild([&] {
      if (geteuid() == 0 && (chroot(work.Path().c_str()) != 0 || chdir("/") != 0))
        return std::string("cannot chroot: ") + std::strerror(errno);
      return OpenSays(root);
    });
    EXPECT_EQ(said, "the spool " + root + " is refused: it is the root folder, /; give --spool DIR of your own");
  }
  EXPECT_EQ(NamesIn(work.Path()), std::vector<std::string>{}) << "written in /";
}

// What systemd lays out for the unit's StateDirectory= under DynamicUser=:
// /var/lib/norq-read/INSTANCE is a link of root's into /var/lib/private,
// the folder it leads to is the unit's user's, all else root's. That user
// takes it; the same link made by another user than root it does not.
TEST(CardSpool, TakesTheUnitsStateDirectoryThroughRootsLink) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to lay out root's folders and run as another user";
  TempDir work;
  const uid_t unitUser = 65534;
  const std::string lib = work.Path() + "/var/lib";
  ASSERT_EQ(chmod(work.Path().c_str(), 0755), 0);
  // /var/lib/private is 0700 on the host; the unit sees it open to pass (0755).
  for (const char* folder : {"/var", "/var/lib", "/var/lib/private", "/var/lib/private/norq-read",
                             "/var/lib/private/norq-read/ttyUSB0", "/var/lib/norq-read"})
    ASSERT_EQ(mkdir((work.Path() + folder).c_str(), 0755), 0) << folder;
  const std::string own = lib + "/private/norq-read/ttyUSB0";
  ASSERT_EQ(chown(own.c_str(), unitUser, unitUser), 0);
  const std::string stateDirectory = lib + "/norq-read/ttyUSB0";
  ASSERT_EQ(symlink("../private/norq-read/ttyUSB0", stateDirectory.c_str()), 0);
  const auto openAsUnitUser = [&] {
    return InChild([&] {
      std::string said = BecomeUser(unitUser);
      if (said.empty() && access(own.c_str(), X_OK) != 0)
        said = "SKIP: uid 65534 cannot reach the test's folder " + work.Path() + ": " + std::strerror(errno);
      return said.empty() ? OpenSays(stateDirectory) : said;
    });
  };
  const std::string said = openAsUnitUser();
  if (said.rfind("SKIP: ", 0) == 0) GTEST_SKIP() << said.substr(6);
  EXPECT_EQ(said, "");
  EXPECT_EQ(NamesIn(own), (std::vector<std::string>{CardName(1), "lock"}));

  ASSERT_EQ(lchown(stateDirectory.c_str(), 4242, 4242), 0);
  EXPECT_EQ(openAsUnitUser(), "the spool " + stateDirectory + " is refused: " + stateDirectory +
                                  " on its way is a symbolic link of uid 4242, which neither root nor uid 65534, who "
                                  "runs norq-read, made; give --spool DIR of your own");
}

}  // namespace
