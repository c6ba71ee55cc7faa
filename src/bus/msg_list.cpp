/*
 * Implements the C message-list API over a mutex-guarded deque of strings. Insertions copy the
 * caller's bytes, push them under the lock and wake one waiter on the condition variable; removals
 * and reads take or copy a message under the lock and write to the caller's buffer only after
 * releasing it. Every public function checks its pointers, logs, and returns -1 (or false, or 0
 * for the head length) on bad input, and most of them go through the helpers insert, take,
 * take_copy and copy_out. Lengths given to callers count one trailing NUL beyond the stored bytes.
 */
#include "bus/msg_list.h"

#include <cstring>

#include "core/log.h"

#define LIST_LOG(fmt, ...) KAVO_MLOG(LOGLEVEL_EVENT, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

// Copies a removed message: its bytes and the NUL, cut to cap bytes.
void copy_out(const std::string& m, void* des, long cap) {
  // whole is the stored size plus the NUL, and n is that cut to cap. For m "abc": cap 10 gives n
  // 4, bytes 3, and a NUL at des[3]; cap 3 gives n 3, bytes 3, and no NUL; cap 2 copies only "ab".
  long whole = long(m.size()) + 1;
  long n = cap < whole ? cap : whole;
  // A zero or negative cap writes nothing.
  if (n <= 0) return;
  long bytes = n < long(m.size()) ? n : long(m.size());
  memcpy(des, m.data(), size_t(bytes));
  if (n > bytes) static_cast<char*>(des)[bytes] = 0;
}

int insert(queue_msg_list* list, const void* data, long dlen, bool head) {
  if (!list) {
    LIST_LOG("list is NULL\n");
    return -1;
  }
  if (!data) {
    LIST_LOG("data is NULL\n");
    return -1;
  }
  // The copy is made before the lock is taken, so the lock covers only the push. All dlen bytes
  // are kept, embedded NULs included.
  std::string m(static_cast<const char*>(data), size_t(dlen));
  std::lock_guard lk(list->mu);
  if (head)
    list->items.push_front(std::move(m));
  else
    list->items.push_back(std::move(m));
  // Wakes one thread blocked in wait_nonempty.
  list->cv.notify_one();
  return 0;
}

int insert_len(queue_msg_list* list, const void* data, long dlen, bool head) {
  // Unlike the text inserts, where strlen of "" gives 0 and an empty message is stored, the length
  // form rejects zero and negative lengths.
  if (!list || !data || dlen <= 0) {
    LIST_LOG("list or data or dlen is NULL\n");
    return -1;
  }
  return insert(list, data, dlen, head);
}

bool take(queue_msg_list* list, bool tail, std::string* out) {
  if (!list) {
    LIST_LOG("list is NULL\n");
    return false;
  }
  std::lock_guard lk(list->mu);
  if (list->items.empty()) {
    LIST_LOG("list is empty\n");
    return false;
  }
  if (tail) {
    *out = std::move(list->items.back());
    list->items.pop_back();
  } else {
    *out = std::move(list->items.front());
    list->items.pop_front();
  }
  return true;
}

}  // namespace

// Init only empties the deque; the mutex and condition variable are built with the struct.
int queueMsgListInit(queue_msg_list* list) { return clearQueueMsgList(list); }

int insertQueMsgNodeToList(queue_msg_list* list, const char* data) {
  return insert(list, data, data ? long(strlen(data)) : 0, false);
}
int insertQueMsgNodeToListHead(queue_msg_list* list, const char* data) {
  return insert(list, data, data ? long(strlen(data)) : 0, true);
}
int insertQueMsgLengToList(queue_msg_list* list, const void* data, long dlen) {
  return insert_len(list, data, dlen, false);
}
int insertQueMsgLengToListHead(queue_msg_list* list, const void* data, long dlen) {
  return insert_len(list, data, dlen, true);
}

namespace {
// Removes the head (or the tail) and copies it whole, or at most deslen bytes.
int take_copy(queue_msg_list* list, void* des, long deslen, bool whole, bool tail) {
  // The whole form takes no size. The bounded form needs a positive deslen. A null list is caught
  // in take.
  if (!des || (!whole && deslen <= 0)) {
    LIST_LOG("%s\n", whole ? "data is NULL" : "target buffer is error!");
    return -1;
  }
  std::string m;
  if (!take(list, tail, &m)) return -1;
  // The whole form writes size+1 bytes, so the caller's buffer must hold at least that, for
  // example the value from getTheQueMsgNodeHeadDataLeng.
  copy_out(m, des, whole ? long(m.size()) + 1 : deslen);
  return 0;
}
}  // namespace

int getTheQueMsgInList(queue_msg_list* list, void* des) { return take_copy(list, des, 0, true, false); }
int getTheQueMsgLengInList(queue_msg_list* list, void* des, long deslen) {
  return take_copy(list, des, deslen, false, false);
}
int getTheQueMsgInListTail(queue_msg_list* list, void* des) { return take_copy(list, des, 0, true, true); }
int getTheQueMsgLengInListTail(queue_msg_list* list, void* des, long deslen) {
  return take_copy(list, des, deslen, false, true);
}

int readTheQueMsgLengInList(queue_msg_list* list, void* des, long deslen, int index) {
  if (!list) {
    LIST_LOG("list is NULL\n");
    return -1;
  }
  if (!des || deslen <= 0) {
    LIST_LOG("target buffer is error!\n");
    return -1;
  }
  std::string m;
  {
    std::lock_guard lk(list->mu);
    int count = int(list->items.size());
    if (index < 0 || index >= count) {
      LIST_LOG("the index [%d] is out of the range [%d]!\n", index, count);
      return -1;
    }
    // Copies rather than moves, so the list is left as it was; the index counts from the head,
    // starting at 0.
    m = list->items[size_t(index)];
  }
  copy_out(m, des, deslen);
  return 0;
}

namespace {
// Substring search over the text up to its first NUL, as the C text reads.
bool text_contains(const std::string& m, const char* filter) {
  // The search stops at the first embedded NUL, so bytes after it never match.
  return strstr(m.c_str(), filter) != nullptr;
}
}  // namespace

int getMatchMsgInList(queue_msg_list* list, const char* filter, void* des) {
  if (!list) {
    LIST_LOG("list is NULL\n");
    return -1;
  }
  if (!filter) {
    LIST_LOG("filter is NULL!\n");
    return -1;
  }
  std::string m;
  {
    std::lock_guard lk(list->mu);
    auto it = list->items.begin();
    for (; it != list->items.end(); ++it)
      if (text_contains(*it, filter)) break;
    // No match returns -1 without logging. Only the first match from the head is removed.
    if (it == list->items.end()) return -1;
    m = std::move(*it);
    list->items.erase(it);
  }
  // With a null des the match is still removed, just not copied.
  if (des) copy_out(m, des, long(m.size()) + 1);
  return 0;
}

int deleteMatchMsgInList(queue_msg_list* list, const char* filter) {
  if (!list) {
    LIST_LOG("list is NULL\n");
    return -1;
  }
  if (!filter) {
    LIST_LOG("filter is NULL!\n");
    return -1;
  }
  std::lock_guard lk(list->mu);
  // Removes every match, and returns 0 even when nothing matched.
  std::erase_if(list->items, [&](const std::string& m) { return text_contains(m, filter); });
  return 0;
}

int getTheQueMsgNodeNumInList(queue_msg_list* list) {
  if (!list) return -1;
  std::lock_guard lk(list->mu);
  return int(list->items.size());
}

long getTheQueMsgNodeHeadDataLeng(queue_msg_list* list) {
  if (!list) return 0;
  std::lock_guard lk(list->mu);
  // For a head "abc" this returns 4, the buffer size a whole-copy removal of that head writes.
  return list->items.empty() ? 0 : long(list->items.front().size()) + 1;
}

int clearQueueMsgList(queue_msg_list* list) {
  if (!list) {
    LIST_LOG("list is NULL\n");
    return -1;
  }
  std::lock_guard lk(list->mu);
  list->items.clear();
  return 0;
}

namespace kavo::bus {
bool pop_front(queue_msg_list* list, std::string* out) {
  if (!list || !out) return false;
  std::lock_guard lk(list->mu);
  if (list->items.empty()) return false;
  *out = std::move(list->items.front());
  list->items.pop_front();
  return true;
}
// The predicate makes a list that already holds a message return at once. Another thread may take
// the message before the caller does, so a following pop_front can still return false.
bool wait_nonempty(queue_msg_list* list, std::chrono::milliseconds timeout) {
  std::unique_lock lk(list->mu);
  return list->cv.wait_for(lk, timeout, [&] { return !list->items.empty(); });
}
}  // namespace kavo::bus
