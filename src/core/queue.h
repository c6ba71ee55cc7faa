#pragma once
// System V message queues keyed by a directory and a project number.
#include <sys/types.h>

#include <cstddef>

#define KAVO_QUEUE_TEXT 128

typedef struct {
  long mtype;
  char mtext[KAVO_QUEUE_TEXT];
} kavo_msgbuf_t;

int kavo_queue_init(void);
// path is a file-system path (map system paths with kavo_path first).
int kavo_queue_create(const char* path, int id);
int kavo_queue_send(int qid, const void* msg, size_t nbytes, int flags);
ssize_t kavo_queue_recv(int qid, void* msg, size_t nbytes, int flags);
int kavo_queue_delete(int qid);

namespace kavo::queue {
// Saves the process status files for a post-mortem (queue failures).
void system_env_save();
}
