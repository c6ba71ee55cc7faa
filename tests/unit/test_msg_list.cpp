/*
 * Checks the queue message list through its C-style calls. It covers inserts at the head and tail,
 * reads from the head, from the tail and by index, binary payloads stored with a terminator,
 * length limits and their logged errors, filter matching and deletion, and four producers feeding
 * one consumer. The drain helper empties a list through bus::pop_front, both to check what is left
 * and to leave the list empty for the next step.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "bus/msg_list.h"
#include "core/log.h"
#include "support/support.h"

using namespace kavo;

namespace {
// Pops until pop_front reports nothing left, so the result is in head-to-tail order and the list
// ends empty; on an empty list it returns an empty vector.
std::vector<std::string> drain(queue_msg_list* l) {
  std::vector<std::string> out;
  std::string m;
  while (bus::pop_front(l, &m)) out.push_back(m);
  return out;
}
}  // namespace

TEST(MsgList, OrderHeadAndTail) {
  queue_msg_list l;
  queueMsgListInit(&l);
  insertQueMsgNodeToList(&l, "b");
  insertQueMsgNodeToList(&l, "c");
  insertQueMsgNodeToListHead(&l, "a");
  EXPECT_EQ(getTheQueMsgNodeNumInList(&l), 3);
  EXPECT_EQ(getTheQueMsgNodeHeadDataLeng(&l), 2);  // "a" plus its NUL
  char buf[8];
  // Reading the tail removes it: the list goes from a, b, c to a, b, which is why the count below
  // is 2.
  ASSERT_EQ(getTheQueMsgInListTail(&l, buf), 0);
  EXPECT_STREQ(buf, "c");
  // Index 1 counts from the head of a, b, so it is "b". This read leaves the node in place, which
  // is why drain still returns both.
  ASSERT_EQ(readTheQueMsgLengInList(&l, buf, sizeof buf, 1), 0);
  EXPECT_STREQ(buf, "b");
  EXPECT_EQ(getTheQueMsgNodeNumInList(&l), 2);
  EXPECT_EQ(drain(&l), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(getTheQueMsgNodeHeadDataLeng(&l), 0);
}

TEST(MsgList, BinaryMessagesAndLengthLimits) {
  queue_msg_list l;
  queueMsgListInit(&l);
  const char bin[] = {'x', 0, 'y', 0, 'z'};
  ASSERT_EQ(insertQueMsgLengToList(&l, bin, 5), 0);
  // Five bytes count as six, one more than given, like the "a" above that counts 2.
  EXPECT_EQ(getTheQueMsgNodeHeadDataLeng(&l), 6);
  char out[16];
  // The 0x7f fill marks every byte the read did not write.
  memset(out, 0x7f, sizeof out);
  ASSERT_EQ(getTheQueMsgInList(&l, out), 0);
  EXPECT_EQ(memcmp(out, bin, 5), 0);
  EXPECT_EQ(out[5], 0);
  EXPECT_EQ(out[6], 0x7f);  // exactly length bytes copied

  insertQueMsgNodeToList(&l, "abcdef");
  memset(out, 0x7f, sizeof out);
  ASSERT_EQ(getTheQueMsgLengInList(&l, out, 3), 0);  // min(length, deslen)
  EXPECT_EQ(std::string(out, 3), "abc");
  EXPECT_EQ(out[3], 0x7f);

  test::LogCapture cap;
  set_LOGLEVEL(LOGLEVEL_EVENT);
  EXPECT_EQ(insertQueMsgLengToList(&l, bin, 0), -1);
  EXPECT_TRUE(cap.contains("list or data or dlen is NULL"));
  insertQueMsgNodeToList(&l, "q");
  EXPECT_EQ(getTheQueMsgLengInList(&l, out, 0), -1);
  EXPECT_TRUE(cap.contains("target buffer is error!"));
  // Only "q" is left, so index 1 is past a range of 1, and the log names both numbers.
  EXPECT_EQ(readTheQueMsgLengInList(&l, out, 8, 1), -1);
  EXPECT_TRUE(cap.contains("the index [1] is out of the range [1]!"));
  drain(&l);
  EXPECT_EQ(getTheQueMsgInList(&l, out), -1);
  EXPECT_TRUE(cap.contains("list is empty"));
  EXPECT_EQ(insertQueMsgNodeToList(nullptr, "x"), -1);
  EXPECT_TRUE(cap.contains("list is NULL"));
  EXPECT_EQ(insertQueMsgNodeToList(&l, nullptr), -1);
  EXPECT_TRUE(cap.contains("data is NULL"));
  EXPECT_EQ(getMatchMsgInList(&l, nullptr, out), -1);
  EXPECT_TRUE(cap.contains("filter is NULL!"));
  EXPECT_EQ(getTheQueMsgNodeNumInList(nullptr), -1);
  // Restores the log filters so later tests start from the default level.
  log::reset_filters();
}

TEST(MsgList, MatchAndDelete) {
  queue_msg_list l;
  queueMsgListInit(&l);
  for (const char* m : {"dev1 status", "dev2 ctrl", "dev1 ctrl", "dev3 status"}) insertQueMsgNodeToList(&l, m);
  char out[32];
  ASSERT_EQ(getMatchMsgInList(&l, "dev1", out), 0);  // only the one nearest the head
  EXPECT_STREQ(out, "dev1 status");
  EXPECT_EQ(getMatchMsgInList(&l, "nothing", out), -1);
  ASSERT_EQ(deleteMatchMsgInList(&l, "ctrl"), 0);  // both
  EXPECT_EQ(drain(&l), (std::vector<std::string>{"dev3 status"}));
  EXPECT_EQ(deleteMatchMsgInList(&l, "x"), 0);  // empty list is fine
  insertQueMsgNodeToList(&l, "a");
  insertQueMsgNodeToList(&l, "b");
  deleteMatchMsgInList(&l, "b");
  insertQueMsgNodeToList(&l, "c");  // the tail is still right after deleting the last node
  EXPECT_EQ(drain(&l), (std::vector<std::string>{"a", "c"}));
  insertQueMsgNodeToList(&l, "only");
  // Taking the tail of a one-node list empties it; the head insert after it must then work on an
  // empty list.
  ASSERT_EQ(getTheQueMsgInListTail(&l, out), 0);
  EXPECT_EQ(getTheQueMsgNodeNumInList(&l), 0);
  insertQueMsgNodeToListHead(&l, "again");
  EXPECT_EQ(drain(&l), (std::vector<std::string>{"again"}));
}

TEST(MsgList, ManyProducersOneConsumer) {
  queue_msg_list l;
  queueMsgListInit(&l);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&l, t] {
      for (int i = 0; i < 1000; ++i) insertQueMsgNodeToList(&l, (std::to_string(t) + ":" + std::to_string(i)).c_str());
    });
  size_t got = 0;
  std::vector<int> next(4, 0);
  while (got < 4000) {
    // A second with no message ends the loop early, so a lost message fails the count check
    // instead of hanging the test.
    if (!bus::wait_nonempty(&l, std::chrono::milliseconds(1000))) break;
    std::string m;
    while (bus::pop_front(&l, &m)) {
      // Each message is "t:i": the digit before the colon is the producer, and the number after it
      // is that producer's sequence, 0 to 999.
      int t = m[0] - '0', i = std::stoi(m.substr(2));
      EXPECT_EQ(i, next[size_t(t)]++);  // each producer's order kept
      ++got;
    }
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(got, 4000u);
}
