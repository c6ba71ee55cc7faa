// Reassembly of the event broker's unframed stream into messages, read by read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus/event_broker.h"

using namespace kavo;

namespace {
const std::string kIdle = "<idle>";  // a wait that ends with nothing read
const std::string kError = "<error>";  // a read that fails
const std::string kChunk(bus::kUdsChunk, 'c');
}  // namespace

TEST(EventStream, ReadsBecomeMessages) {
  struct Case {
    const char* what;
    std::vector<std::string> reads;
    std::vector<std::string> messages;  // in order, after each step
  } cases[] = {
      {"a short read is a message at once", {"{\"a\":1}"}, {"{\"a\":1}"}},
      {"each short read stands alone", {"{\"a\":", "1}"}, {"{\"a\":", "1}"}},
      {"nothing read, nothing out", {kIdle, kError}, {}},
      {"a full chunk waits for the pause", {kChunk, kIdle}, {kChunk}},
      {"a long message is gathered", {kChunk, "tail", kIdle}, {kChunk + "tail"}},
      {"two full chunks", {kChunk, kChunk, kIdle}, {kChunk + kChunk}},
      {"a failed read ends it too", {kChunk, "tail", kError}, {kChunk + "tail"}},
      // Unframed: what follows a long message before the pause is glued to it.
      {"short reads after a chunk join it", {kChunk, "x", "{\"b\":2}", kIdle}, {kChunk + "x{\"b\":2}"}},
      {"after the pause, short reads stand alone again", {kChunk, kIdle, "{\"c\":3}"}, {kChunk, "{\"c\":3}"}},
  };
  for (auto& c : cases) {
    bus::StreamAssembler rx;
    std::vector<std::string> got;
    for (auto& r : c.reads) {
      ssize_t n = r == kIdle ? 0 : r == kError ? -1 : ssize_t(r.size());
      if (auto m = rx.feed(r.data(), n)) got.push_back(*m);
    }
    EXPECT_EQ(got, c.messages) << c.what;
  }
}
