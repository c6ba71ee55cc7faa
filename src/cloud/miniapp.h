#pragma once
// Pushes to the owner's mini-app: a text sent again every second until the
// mini-app acknowledges it (11 sends at most), and the page-by-page pushes of
// online devices, check results and device lists that ride on it.
#include <functional>
#include <string>
#include <vector>

#include "model/registry.h"

// Sends text to the target's link now and then once a second, at most 11
// times in all, until checkRes_send_retry_cansle. 0, or -1 when the target is
// not registered.
int miniApp_retry_response_send(const kavo_subdev_list_t* target, const char* text);
// The mini-app acknowledged: the next tick ends the resending.
void checkRes_send_retry_cansle(void);
// One page (up to 100) of the registered devices split by online state, from
// index; start begins a new check at index 0.
int checkRes_devOnlinePush_send(const kavo_subdev_list_t* target, int index, int start);
// One page (up to 100) of the offline devices of the current check; start
// takes a new check.
int checkRes_checkResPush_send(const kavo_subdev_list_t* target, int index, int start);
// One page of 10 devices of the registry (isRegisterList, filtered by devType)
// or of a linking list, from index.
int kavo_miniApp_devListPush_send(const kavo_subdev_list_t* target, int isRegisterList, int index,
                                  kavo_subdev_info_list_t* list, int devType);
// {"t":"devListPush","i","sum","devList"} with resend; a null target is the
// registered "miniApp". Takes devList.
int miniApp_devListPush_Package_send(const kavo_subdev_list_t* target, int index, int sum, cJSON* devList);

namespace kavo::miniapp {

constexpr int kOnlinePage = 100;
constexpr int kCheckPage = 100;
constexpr int kDevListPage = 10;
constexpr long kResendMs = 1000;
constexpr int kResendLast = 10;  // the repeat count at which resending ends

struct Hooks {
  // Sends the record's pending text once (event 4106 by default).
  std::function<int(const subdev_ref& target)> send;
};
void set_hooks(Hooks h);

// The repeat counter (0-10) and the current check id (tests, engineers).
int repeat();
int check_id();
// Forgets the resend, its timer and the check state (tests).
void reset();

}  // namespace kavo::miniapp
