// The spool of cards that wait for the broker: order, the bound, what a
// second run finds, the sequence numbers across runs, the names it makes.

#include "read/mqtt/card_spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "linekit/temp_dir.h"
#include "tests/support/test_files.h"

using linekit::TempDir;
using testing_support::NamesIn;
using testing_support::ReadAll;
using testing_support::WriteFile;

namespace {

std::vector<uint64_t> Waiting(const shell::CardSpool& spool) {
  return {spool.Waiting().begin(), spool.Waiting().end()};
}

std::string Payload(const shell::CardSpool& spool, uint64_t seq) {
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
    ASSERT_EQ(spool.Open(dir, 10, error), 0) << error;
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
    ASSERT_EQ(again.Open(dir, 10, error), 0) << error;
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
  ASSERT_EQ(third.Open(dir, 10, error), 0) << error;
  EXPECT_TRUE(third.Waiting().empty());
  EXPECT_EQ(third.NextSeq(), 4u);
}

TEST(CardSpool, WhenFullTheOldestGo) {
  TempDir work;
  shell::CardSpool spool;
  std::string error;
  ASSERT_EQ(spool.Open(work.Path(), 3, error), 0) << error;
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
  shell::CardSpool spool;
  std::string error;
  ASSERT_EQ(spool.Open(dir, 10, error), 0) << error;
  EXPECT_EQ(Waiting(spool), (std::vector<uint64_t>{7}));
  EXPECT_EQ(Payload(spool, 7), "seven");
  EXPECT_EQ(spool.NextSeq(), 13u) << "the kept number counts when it is the larger";
  EXPECT_EQ(NamesIn(dir), (std::vector<std::string>{"00000000000000000007.card", "00000000000000000012.last", "8.card",
                                                    "99999999999999999999.card", "lock"}));
}

TEST(CardSpool, RefusesASecondUser) {
  TempDir work;
  std::string error;
  shell::CardSpool first;
  ASSERT_EQ(first.Open(work.Path(), 10, error), 0) << error;
  shell::CardSpool second;
  EXPECT_EQ(second.Open(work.Path(), 10, error), -1);
  EXPECT_NE(error.find("in use by another norq-read"), std::string::npos) << error;
}

TEST(CardSpool, ACardTheDiskDoesNotTakeIsKeptInMemory) {
  TempDir work;
  shell::CardSpool spool;
  std::string error;
  ASSERT_EQ(spool.Open(work.Path(), 10, error), 0) << error;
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

}  // namespace
