#pragma once
// FIFO of heap-copied byte strings shared by the bus client, the cloud link and
// other services. Each stored message counts its bytes plus one NUL.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

struct queue_msg_list {
  std::mutex mu;
  std::condition_variable cv;     // signalled on every insertion
  std::deque<std::string> items;  // bytes without the trailing NUL
};
typedef queue_msg_list event_list_t;

int queueMsgListInit(queue_msg_list* list);
int insertQueMsgNodeToList(queue_msg_list* list, const char* data);
int insertQueMsgNodeToListHead(queue_msg_list* list, const char* data);
int insertQueMsgLengToList(queue_msg_list* list, const void* data, long dlen);
int insertQueMsgLengToListHead(queue_msg_list* list, const void* data, long dlen);
int getTheQueMsgInList(queue_msg_list* list, void* des);
int getTheQueMsgLengInList(queue_msg_list* list, void* des, long deslen);
int readTheQueMsgLengInList(queue_msg_list* list, void* des, long deslen, int index);
int getTheQueMsgInListTail(queue_msg_list* list, void* des);
int getTheQueMsgLengInListTail(queue_msg_list* list, void* des, long deslen);
int getMatchMsgInList(queue_msg_list* list, const char* filter, void* des);
int deleteMatchMsgInList(queue_msg_list* list, const char* filter);
int getTheQueMsgNodeNumInList(queue_msg_list* list);
long getTheQueMsgNodeHeadDataLeng(queue_msg_list* list);
int clearQueueMsgList(queue_msg_list* list);

namespace kavo::bus {
// Removes the head into out (bytes without the NUL); false when empty.
bool pop_front(queue_msg_list* list, std::string* out);
// Waits up to timeout for a message, without taking it; true when one is there.
bool wait_nonempty(queue_msg_list* list, std::chrono::milliseconds timeout);
}
