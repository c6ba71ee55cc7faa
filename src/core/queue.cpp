/*
 * Wraps System V message queues. kavo_queue_init clears the mapped queue directory and writes a
 * byte limit to the kernel's msgmnb setting. kavo_queue_create makes sure a directory exists for
 * ftok and then gets or creates the queue for that path and id. Send, receive and delete pass
 * through to msgsnd, msgrcv and msgctl and log failures. A receive failure other than an empty
 * non-blocking queue also appends top and ipcs snapshots, records the error and saves the process
 * status files.
 */
#include "core/queue.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/files.h"
#include "platform/paths.h"
#include "platform/runner.h"

using kavo::platform::runner;
using kavo::platform::shell_quote;

// Returns 0 whether or not the removal and the kernel write succeed.
int kavo_queue_init(void) {
  std::string dir = kavo_path("/tmp/queue");
  struct stat sb {};
  if (stat(dir.c_str(), &sb) == 0) runner().run("rm -rf " + shell_quote(dir));
  std::string cmd = "echo 163840 > " + shell_quote(kavo_path("/proc/sys/kernel/msgmnb"));
  kavo::log::raw("%s\n", cmd.c_str());
  runner().run(cmd);
  return 0;
}

// Returns -2 for a null path and -1 when the directory cannot be created or lacks read/write
// access. Otherwise it returns msgget's result: a queue id, or -1.
int kavo_queue_create(const char* path, int id) {
  if (!path) {
    KAVO_INVALID_ARG(path);
    return -2;
  }
  if (access(path, F_OK) != 0) {
    KAVO_LOGW("'%s' is not exist!\n", path);
    if (mkdir(path, 0700) != 0) {
      KAVO_LOGW("create '%s' path is fail!\n", path);
      return -1;
    }
  } else if (access(path, R_OK | W_OK) != 0) {
    KAVO_LOGW("'%s' has insufficient permissions!\n", path);
    return -1;
  }
  // ftok needs an existing path, hence the checks above. The same path and id give the same key,
  // and without IPC_EXCL a repeat call returns the existing queue.
  key_t key = ftok(path, id);
  int qid = msgget(key, IPC_CREAT | 0666);
  if (qid >= 0) {
    struct msqid_ds ds;
    msgctl(qid, IPC_STAT, &ds);
  }
  if (qid < 0)
    KAVO_LOGW("%s queue is fail! key %d is existing\n", path, int(key));
  else
    KAVO_LOGI("%s queue is success! queue_id : %d\n", path, qid);
  return qid;
}

int kavo_queue_send(int qid, const void* msg, size_t nbytes, int flags) {
  int r = msgsnd(qid, msg, nbytes, flags);
  if (r < 0) KAVO_LOGW("id %d queue send is fail! The possible cause is that the queue is full\n", qid);
  return r;
}

namespace kavo::queue {

void system_env_save() {
  auto& run = runner();
  run.run("cp /proc/" + std::to_string(getpid()) + "/status " + shell_quote(kavo_path("/home/root/pid_status")));
  run.run("cp /proc/stat  " + shell_quote(kavo_path("/home/root/cpu_stat")));
  run.run("cp /proc/meminfo  " + shell_quote(kavo_path("/home/root/mem_stat")));
}

}  // namespace kavo::queue

ssize_t kavo_queue_recv(int qid, void* msg, size_t nbytes, int flags) {
  if (qid == -1) {
    KAVO_LOGI("kavo master control queue id is -1,maybe initialization is not complete\n");
    return -1;
  }
  ssize_t n;
  // Type 0 takes the first message of any type. A signal interrupting the wait is retried, not
  // reported.
  do n = msgrcv(qid, msg, nbytes, 0, flags);
  while (n < 0 && errno == EINTR);
  if (n >= 0) return n;
  int err = errno;
  if ((flags & IPC_NOWAIT) && err == ENOMSG) return -1;  // an empty queue is not a fault
  // Reached only on a real receive failure. Each failure appends one timestamped snapshot to both
  // logs.
  std::string top = shell_quote(kavo_path("/data/larovan/logs/top.log"));
  std::string ipcs = shell_quote(kavo_path("/data/larovan/logs/ipcs.log"));
  runner().run("date >> " + top + "; top -b -n 1 >> " + top);
  runner().run("date >> " + ipcs + "; ipcs -q >> " + ipcs);
  KAVO_LOGW("id %d queue recv is fail!\n", qid);
  KAVO_LOGW("Error type: %s , code:%d\n\n", strerror(err), err);
  char record[128];
  // The same text is logged above and also appended to error.log through kavo_record_log.
  int len = snprintf(record, sizeof record, "Error type: %s , code:%d", strerror(err), err);
  kavo_record_log(kavo_path("/data/larovan/data/error.log").c_str(), record, len);
  kavo::queue::system_env_save();
  if (flags == 0) KAVO_LOGW("kavo_queue_recv failed,maybe the queue is error.\n");
  return -1;
}

int kavo_queue_delete(int qid) {
  int r = msgctl(qid, IPC_RMID, nullptr);
  if (r < 0) KAVO_LOGW("if %d queue delete is fail!\n", qid);
  return r;
}
