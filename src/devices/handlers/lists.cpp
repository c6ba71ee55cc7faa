/*
 * Answers a "subDev" request with one page of the hub's linking list. The list is copied under its
 * lock, entries whose MAC is no longer in the registry are dropped, and up to 32 entries from the
 * requested index on are sent back. Each entry's online flag comes from the registry copy when
 * there is one.
 */
#include <strings.h>

#include <cstring>

#include "core/event_loop.h"
#include "core/files.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/timer.h"
#include "core/util.h"
#include "devices/handlers/handlers.h"
#include "platform/paths.h"

using namespace kavo;
using kavo::dispatcher::hooks;
using kavo::dispatcher::reply;

namespace kavo::handlers {

int handle_subDev(cJSON* root, request_data_t* req, kavo_subdev_list_t*) {
  cJSON* start = num(root, "i");
  const char* cid = str(root, "cid");
  if (!str(root, "mac") || !cid || !str(root, "t") || !start) {
    KAVO_LOGW("parameters invalid!\n");
    return -1;
  }
  auto host = product_get_host_list();
  std::vector<kavo_subdev_info_t> lines;
  if (host.subLinkingList) {
    std::lock_guard lk(host.subLinkingList->lock);
    for (uint32_t k = 0; k < host.subLinkingList->subdev_count; ++k)
      lines.push_back(*host.subLinkingList->subdev_info[k]);
  }
  // Filtering happens on the copy, so "c" counts only registered devices and "i" indexes this
  // filtered list, not the raw linking list.
  std::erase_if(lines, [](const kavo_subdev_info_t& e) { return !registry::copy_of(e.mac); });
  JsonPtr j(cJSON_CreateObject());
  cJSON_AddStringToObject(j.get(), "t", "subList");
  cJSON_AddNumberToObject(j.get(), "i", start->valueint);
  cJSON_AddNumberToObject(j.get(), "c", double(lines.size()));
  cJSON_AddNumberToObject(j.get(), "r", 200);
  cJSON_AddStringToObject(j.get(), "tcid", cid);
  cJSON_AddStringToObject(j.get(), "cid", product_get_host_mac_str().c_str());
  cJSON* list = cJSON_AddArrayToObject(j.get(), "list");
  // A negative "i" is treated as 0. With 50 lines and i 40, entries 40 to 49 are sent and "c" is
  // 50.
  for (size_t k = size_t(std::max(start->valueint, 0)); k < lines.size() && cJSON_GetArraySize(list) < 32; ++k) {
    auto d = registry::copy_of(lines[k].mac);
    cJSON* o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "mac", lines[k].mac);
    // Falls back to the linking list's own flag if the registry copy vanished between the filter
    // and this line.
    cJSON_AddNumberToObject(o, "on", d ? d->online : lines[k].online);
    cJSON_AddStringToObject(o, "mid", lines[k].mid);
    cJSON_AddItemToArray(list, o);
  }
  reply(req, text_of(j.get()), AES_KEY_TYPE_RANDOM);
  return 0;
}

}  // namespace kavo::handlers
