/*
 * Works out from the bytes a poll cycle received what it had to show, then holds the recorded
 * cycle against that. Length is judged first, then the check byte, and only bytes passing both
 * yield data text. Failed expectations don't stop the function, so one cycle can report several
 * broken rules.
 */
#include "outcome_model.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "poll_cycle.h"

bool IsOneValidFrame(const std::vector<uint8_t>& bytes) {
  if (bytes.size() != 6) return false;
  uint8_t check = 0;
  // XOR of the first five: 12 34 56 78 9A runs 26, 70, 08, 92, so the sixth byte must be 92.
  for (int i = 0; i < 5; ++i) check ^= bytes[i];
  return check == bytes[5];
}

std::string HexText(const std::vector<uint8_t>& bytes) {
  std::string text;
  char two[3];
  for (size_t i = 0; i < 5 && i < bytes.size(); ++i) {
    std::snprintf(two, sizeof two, "%02X", bytes[i]);
    if (i > 0) text += ' ';
    text += two;
  }
  return text;
}

ExpectedOutcome OutcomeFor(const std::vector<uint8_t>& received) {
  // Five bytes of a good frame, or two whole frames together, count as no card, not as damage.
  if (received.size() != 6) return {transponder::kStatusNoTransponder, {}};
  if (!IsOneValidFrame(received)) return {transponder::kStatusDamaged, {}};
  return {transponder::kStatusDataOk, HexText(received)};
}

void ExpectFollowsTheRules(const CycleRecord& record, const std::string& context) {
  const ExpectedOutcome expected = OutcomeFor(record.received);
  EXPECT_EQ(record.statuses.size(), 1u) << context;
  EXPECT_EQ(record.Status(), expected.status) << context << ", " << record.received.size() << " bytes";
  // Empty can only mean no valid frame, as six bytes always give 14 characters.
  if (expected.data.empty()) {
    EXPECT_TRUE(record.dataTexts.empty()) << context << ": data set without a valid frame";
  } else {
    EXPECT_EQ(record.dataTexts, std::vector<std::string>{expected.data}) << context;
  }
  EXPECT_FALSE(record.readAfterSixBytes) << context << ": a read started with six bytes in";
  EXPECT_FALSE(record.readAfterWindow) << context << ": a read started after the 100 ms window";
  EXPECT_FALSE(record.stoppedEarly) << context << ": stopped reading inside the window with under six bytes";
  EXPECT_EQ(record.pumps, static_cast<int>(record.reads.size())) << context << ": one round of messages per read";
  // A failed read's -1 passes too.
  for (int n : record.reads) EXPECT_LE(n, transponder::SerialLink::kMaxRead) << context;
}
