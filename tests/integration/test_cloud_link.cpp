// The cloud link end to end: the distribution server names the cloud broker
// (a second mosquitto, reached through a fault proxy), the hub connects and
// subscribes, answers a request from the cloud, forwards it locally, and
// comes back after the link is cut.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "app/app.h"
#include "bus/local_mqtt.h"
#include "bus/mqtt_client.h"
#include "cloud/cloud_mqtt.h"
#include "cloud/request_task.h"
#include "core/codec.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/queue.h"
#include "core/timer.h"
#include "core/util.h"
#include "devices/links.h"
#include "platform/config.h"
#include "support/mosquitto.h"
#include "support/support.h"

using namespace kavo;
using namespace std::chrono_literals;

namespace {

// The distribution server hands out kProxyPort, so the hub reaches the cloud broker on kCloudPort
// only through the proxy; kHomeKey is the key both sides seal cloud requests and answers with.
const char* kHub = "a1b2c3d4e5f60042";
const char* kHome = "9f8e7d6c5b4a3928";
const char* kHomeKey = "HomeKey123456789";
const int kDisPort = 18120, kCloudPort = 18830, kProxyPort = 18831;

// A simulator run as a child process, its output in a file.
struct Child {
  pid_t pid = -1;
  std::string out;
  // Forks; the child runs sh -c with exec, so the shell is replaced by the command, pid names the
  // command itself and signals sent to pid reach it; 127 is the exit code if execl fails.
  void start(const std::string& cmd, const std::string& out_file) {
    out = out_file;
    pid = fork();
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", ("exec " + cmd + " > " + out_file + " 2>&1").c_str(), nullptr);
      _exit(127);
    }
  }
  void signal(int sig) const { kill(pid, sig); }
  std::string log() const { return test::read_text(out); }
  // Kills and reaps the child, so no process started by a Child outlives it.
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Collects messages from client callbacks on other threads; first returns the payload of the
// earliest message on a topic, or an empty string while none has come.
struct Inbox {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> msgs;
  void add(const std::string& t, const std::string& p) {
    std::lock_guard lk(mu);
    msgs.push_back({t, p});
  }
  std::string first(const std::string& topic) {
    std::lock_guard lk(mu);
    for (auto& m : msgs)
      if (m.first == topic) return m.second;
    return "";
  }
};

class CloudLink : public ::testing::Test {
 protected:
  // Runs once for the suite; every cloud test shares this one link and waits for it to be
  // subscribed again before it starts.
  static void SetUpTestSuite() {
    root_ = new test::ScratchRoot();
    root_->write("/data/larovan/data/MACFile.config", kHub);
    // The params file carries no home MAC; product_set_mac_str sets it once the rest is
    // configured.
    root_->write("/data/larovan/data/kavo_params.json",
                 R"({"t":"params","randomkey":"URdDDzrNUgzq2mCk","mqttUser":"localuser","mqttPsw":"localpass"})");
    runner_ = new platform::RecordingRunner();
    runner_->on("HWaddr", "A1:B2:C3:D4:E5:F6\n");
    platform::set_runner(runner_);
    kavo_dev_info_t d = identity::defaults();
    ASSERT_EQ(product_set_info(&d), 0);
    // The request test seals with kHomeKey and opens the hub's answer with the same key.
    product_set_home_key(kHomeKey);
    local_ = new test::Mosquitto(root_->path("/local"), 1883, "localuser", "localpass");
    cloud_ = new test::Mosquitto(root_->path("/cloud"), kCloudPort, "cloud", "cloudpass");
    ASSERT_TRUE(local_->start());
    ASSERT_TRUE(cloud_->start());
    std::string bin = test::binary_dir() + "/bin/";
    dis_ = new Child();
    // The distribution server answers lookups with the proxy port and the NLU host and port the
    // first test checks.
    dis_->start(bin + "kavo-dist-server --port " + std::to_string(kDisPort) + " --mqtt-host 127.0.0.1 --mqtt-port " +
                    std::to_string(kProxyPort) + " --nlu-host nlu.example --nlu-port 7788",
                root_->path("/dis.log"));
    proxy_ = new Child();
    proxy_->start(bin + "kavo-fault-proxy --listen " + std::to_string(kProxyPort) + " --to 127.0.0.1:" +
                      std::to_string(kCloudPort),
                  root_->path("/proxy.log"));
    platform::config_set("local_mqtt_uri", local_->uri());
    // The 30-second connect window, shortened so a failed window is seen soon.
    platform::config_set("cloud_connect_timeout_s", "3");
    ASSERT_EQ(local_mqtt_service(), 0);
    kavo_timer_init();
    kavo_queue_init();
    app::install_hooks();
    ASSERT_EQ(device_handle_create(), 0);
    // Bound to a home: the distribution server and the home MAC are known.
    product_set_dis_server_info("127.0.0.1", kDisPort);
    product_set_mac_str(kHome);
    ASSERT_EQ(service_mqtt(), 0);
  }
  static test::ScratchRoot* root_;
  static platform::RecordingRunner* runner_;
  static test::Mosquitto *local_, *cloud_;
  static Child *dis_, *proxy_;
};
test::ScratchRoot* CloudLink::root_;
platform::RecordingRunner* CloudLink::runner_;
test::Mosquitto* CloudLink::local_;
test::Mosquitto* CloudLink::cloud_;
Child* CloudLink::dis_;
Child* CloudLink::proxy_;

// The client id the cloud broker logs: kHome, a dash and the last six characters of kHub, giving
// 9f8e7d6c5b4a3928-f60042.
std::string client_id() { return std::string(kHome) + "-f60042"; }

}  // namespace

TEST_F(CloudLink, LookupConnectAndSubscribe) {
  // Lookup, connect and subscribe run on their own threads, so the test polls the subscribed flag
  // for up to 60 s.
  ASSERT_TRUE(test::wait_until([] { return cloud::flags().subscribed == 1; }, 60s))
      << dis_->log() << cloud_->log();
  EXPECT_NE(dis_->log().find(std::string(R"(got {"t":"dis","mac":")") + kHome + R"(","needMqtt":1,"nlu":1})"),
            std::string::npos)
      << dis_->log();
  EXPECT_NE(dis_->log().find("newline yes"), std::string::npos);
  EXPECT_EQ(product_get_nlu_host(), "nlu.example");
  EXPECT_EQ(product_get_nlu_port(), 7788);
  // The broker host is the one the lookup returned: the proxy, not the cloud broker's own port.
  EXPECT_STREQ(cloud::info().host, "tcp://127.0.0.1:18831");
  std::string log = cloud_->log();
  // In the broker's connect log c1 marks a clean session, k60 a 60 s keepalive and u the user
  // name, so the first connect is clean and logs in as cloud.
  EXPECT_TRUE(std::regex_search(log, std::regex("as " + client_id() + R"( \(p2, c1, k60, u'cloud'\))"))) << log;
  // Each subscription, with its QoS, must appear in the broker's log.
  for (const std::string& sub : {std::string("request/") + kHome + "/# (QoS 2)", std::string("time (QoS 0)"),
                                 std::string("airManageDevice/") + kHome + " (QoS 2)",
                                 std::string("thirdRoomMap/") + kHome + "/opple (QoS 2)"})
    EXPECT_NE(log.find(sub), std::string::npos) << sub;
}

TEST_F(CloudLink, RequestAnsweredAndForwardedLocally) {
  ASSERT_TRUE(test::wait_until([] { return cloud::flags().subscribed == 1; }, 60s));
  // Both clients live for the process, like the hub's own.
  Inbox& app_in = *new Inbox;
  Inbox& local_in = *new Inbox;
  bus::MqttSettings cs;
  cs.uri = cloud_->uri();
  cs.user = "cloud";
  cs.password = "cloudpass";
  cs.clean_session = true;
  // The callback holds app_in by reference; since the Inbox is never freed, the reference stays
  // valid for as long as the client may call it.
  auto* app = new bus::MqttClient("app1", cs, [&](const std::string& t, const std::string& p) { app_in.add(t, p); });
  ASSERT_EQ(app->start_connect(), 0);
  ASSERT_TRUE(app->wait_connected(5000));
  ASSERT_EQ(app->subscribe_many({std::string("response/") + kHome}, 1), 0);
  ASSERT_TRUE(app->wait_subscribed(5000));
  bus::MqttSettings ls = cs;
  ls.uri = local_->uri();
  ls.user = "localuser";
  ls.password = "localpass";
  auto* local = new bus::MqttClient("watch", ls, [&](const std::string& t, const std::string& p) { local_in.add(t, p); });
  ASSERT_EQ(local->start_connect(), 0);
  ASSERT_TRUE(local->wait_connected(5000));
  ASSERT_EQ(local->subscribe_many({std::string("/jsonRequest/") + kHome}, 1), 0);
  ASSERT_TRUE(local->wait_subscribed(5000));

  // A request with {"t":"Utm"} sealed in "pack" and cid app1; the answer must come on
  // response/<home> with the home as cid, app1 as tcid and resUtm inside.
  std::string req = std::string(R"({"t":"pack","i":0,"cid":"app1","tcid":"","pack":")") +
                    *codec::packet_encrypt(kHomeKey, R"({"t":"Utm"})") + "\"}";
  // QoS 1, not retained, waiting up to 3000 ms; 0 means the publication completed.
  ASSERT_EQ(app->publish(std::string("request/") + kHome, req, 1, false, 3000), 0);
  ASSERT_TRUE(test::wait_until([&] { return !app_in.first(std::string("response/") + kHome).empty(); }, 15s));
  JsonPtr env(cJSON_Parse(app_in.first(std::string("response/") + kHome).c_str()));
  ASSERT_TRUE(env);
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "cid")), kHome);
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "tcid")), "app1");
  auto plain = codec::packet_decrypt(kHomeKey, cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "pack")));
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->find(R"("t":"resUtm")"), std::string::npos) << *plain;

  // The same request is forwarded on the local bus under /jsonRequest/<home>, with the home as cid
  // and the pack left exactly as the app sent it.
  ASSERT_TRUE(test::wait_until([&] { return !local_in.first(std::string("/jsonRequest/") + kHome).empty(); }, 10s));
  JsonPtr fwd(cJSON_Parse(local_in.first(std::string("/jsonRequest/") + kHome).c_str()));
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(fwd.get(), "cid")), kHome) << "the cid is the home's";
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(fwd.get(), "pack")),
               cJSON_GetStringValue(cJSON_GetObjectItem(JsonPtr(cJSON_Parse(req.c_str())).get(), "pack")));
}

// Counts connects logged with c0, that is without a clean session; at moves one past each hit so
// the search goes on after it, and a log with no such connect gives 0.
size_t persistent_connects(const std::string& log) {
  size_t n = 0;
  for (size_t at = 0; (at = log.find("as " + client_id() + " (p2, c0", at)) != std::string::npos; ++at) ++n;
  return n;
}

TEST_F(CloudLink, ComesBackWithAPersistentSessionAfterTheLinkIsCut) {
  ASSERT_TRUE(test::wait_until([] { return cloud::flags().subscribed == 1; }, 60s));
  // Both baselines are taken while the link is up, so only a lookup and a persistent connect made
  // after the cut count.
  int lookups = cloud::lookup_attempts();
  size_t before = persistent_connects(cloud_->log());
  // SIGUSR1 makes the proxy drop its open connection.
  proxy_->signal(SIGUSR1);  // cut
  // A new lookup, then a persistent session, subscribed again.
  ASSERT_TRUE(test::wait_until([&] {
    return cloud::lookup_attempts() > lookups && persistent_connects(cloud_->log()) > before &&
           cloud::flags().subscribed == 1;
  }, 60s)) << proxy_->log() << cloud_->log();
}

TEST_F(CloudLink, ComesBackAfterTheCloudBrokerRestarts) {
  ASSERT_TRUE(test::wait_until([] { return cloud::flags().subscribed == 1; }, 60s));
  cloud_->stop();
  ASSERT_TRUE(cloud_->start());
  // Counted after the restart, so only a connect made after it can raise the count.
  size_t before = persistent_connects(cloud_->log());
  ASSERT_TRUE(test::wait_until([&] { return persistent_connects(cloud_->log()) > before && cloud::flags().subscribed == 1; },
                               60s))
      << cloud_->log();
}

TEST_F(CloudLink, RefusedConnectionsAreRetriedUntilLetIn) {
  ASSERT_TRUE(test::wait_until([] { return cloud::flags().subscribed == 1; }, 60s));
  // SIGHUP toggles refusing in the proxy; the same signal sent later switches it off again.
  proxy_->signal(SIGHUP);   // refuse new connections
  proxy_->signal(SIGUSR1);  // and cut the open one
  // The old session must be gone first, so the later check of the flag cannot see it.
  ASSERT_TRUE(test::wait_until([] { return cloud::flags().subscribed != 1; }, 10s));
  ASSERT_TRUE(test::wait_until([] { return proxy_->log().find("refused\n") != std::string::npos; }, 30s))
      << proxy_->log();
  // A second refusal shows a retry happened; it must not have got in.
  ASSERT_TRUE(test::wait_until(
      [] {
        std::string l = proxy_->log();
        size_t first = l.find("refused\n");
        return first != std::string::npos && l.find("refused\n", first + 1) != std::string::npos;
      },
      60s))
      << proxy_->log();
  EXPECT_NE(cloud::flags().subscribed, 1) << "kept out while refused";
  proxy_->signal(SIGHUP);  // let it in again
  ASSERT_TRUE(test::wait_until([] { return cloud::flags().subscribed == 1; }, 90s)) << proxy_->log();
}

TEST_F(CloudLink, AStalledLinkIsDroppedAfterTenTimeouts) {
  ASSERT_TRUE(test::wait_until([] { return cloud::flags().subscribed == 1; }, 60s));
  int lookups = cloud::lookup_attempts();
  proxy_->signal(SIGUSR2);  // stall: nothing is forwarded
  // Twelve QoS 1 publications, two more than the ten timed-out completions that drop the session.
  for (int i = 0; i < 12; ++i) mqtt_publish_api("stall/x", 1, 0, "p", 1);
  // Ten completions time out (3 s each); the session is dropped and looked up again.
  ASSERT_TRUE(test::wait_until([&] { return cloud::lookup_attempts() > lookups; }, 90s)) << proxy_->log();
  proxy_->signal(SIGUSR2);  // flowing again
  ASSERT_TRUE(test::wait_until([] { return cloud::flags().subscribed == 1; }, 90s)) << proxy_->log();
}

// Counts "got {" lines in the server's log, one for each lookup request it received.
size_t lookups_seen(const Child& dis) {
  std::string log = dis.log();
  size_t n = 0;
  for (size_t at = 0; (at = log.find("got {", at)) != std::string::npos; ++at) ++n;
  return n;
}

TEST_F(CloudLink, ADeadBrokerIsNotAskedForEver) {
  struct Case {
    const char* name;
    int fault;    // toggles the proxy's fault on and off again
    bool stale;   // connections held while silent are cut before it speaks again
  } cases[] = {
      {"refusing", SIGHUP, false},
      {"silent", SIGUSR2, true},
  };
  // Each case waits for a live link, switches the fault on, cuts the session, waits for three
  // lookups (the one the loss starts and two after failed windows), then switches the fault off
  // with the same signal and waits for the link to return.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(test::wait_until([] { return cloud::flags().subscribed == 1; }, 90s)) << proxy_->log();
    size_t before = lookups_seen(*dis_);
    proxy_->signal(c.fault);
    proxy_->signal(SIGUSR1);  // the session goes; every new one meets the fault
    // The loss starts one lookup; each failed window after it must start another.
    ASSERT_TRUE(test::wait_until([&] { return lookups_seen(*dis_) >= before + 3; }, 60s))
        << dis_->log() << proxy_->log();
    if (c.stale) proxy_->signal(SIGUSR1);
    proxy_->signal(c.fault);
    ASSERT_TRUE(test::wait_until([] { return cloud::flags().subscribed == 1; }, 90s)) << proxy_->log();
  }
}

// A broker that lets a client in and then never answers a publication: the
// publisher's wait ends, and nothing of it is left behind.
TEST_F(CloudLink, APublishThatNeverCompletesLeavesNothingBehind) {
  // A proxy of its own on another port, so the suite's shared proxy and its fault state are not
  // touched.
  const int kPort = 18832;
  Child stall;
  stall.start(test::binary_dir() + "/bin/kavo-fault-proxy --listen " + std::to_string(kPort) + " --to 127.0.0.1:" +
                  std::to_string(kCloudPort),
              root_->path("/stall.log"));
  bus::MqttSettings cs;
  cs.uri = "tcp://127.0.0.1:" + std::to_string(kPort);
  cs.user = "cloud";
  cs.password = "cloudpass";
  cs.clean_session = true;
  // No automatic reconnect, so every publication goes over the one connection this proxy stalls.
  cs.auto_reconnect = false;
  auto probe = std::make_unique<bus::MqttClient>("wait_probe", cs);
  // Retries the connect until the new proxy listens; 20 s bounds its start.
  ASSERT_TRUE(test::wait_until([&] { return probe->start_connect() == 0 && probe->wait_connected(2000); }, 20s));
  stall.signal(SIGUSR2);
  // Publishes only after the proxy logs that the stall is on.
  ASSERT_TRUE(test::wait_until([&] { return stall.log().find("stall 1") != std::string::npos; }));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(probe->publish("probe/x", "1", 1, false, 300), bus::MqttClient::kPublishTimeout);
  EXPECT_EQ(probe->open_publish_waits(), 0) << "timed-out waits are freed";
  // The held acknowledgements arrive late, after their publisher gave up;
  // then a sentinel that completes.
  stall.signal(SIGUSR2);
  // Acknowledgements for the three abandoned publications arrive first; this one must still
  // complete with 0 and leave no wait open.
  EXPECT_EQ(probe->publish("probe/x", "sentinel", 1, false, 5000), 0);
  EXPECT_EQ(probe->open_publish_waits(), 0);
  // Held again, and the client goes while its publication is open.
  stall.signal(SIGUSR2);
  // The log must show the stall on, off and on again before the last publication.
  ASSERT_TRUE(test::wait_until([&] { return stall.log().find("stall 1\nstall 0\nstall 1") != std::string::npos; }))
      << stall.log();
  EXPECT_EQ(probe->publish("probe/x", "2", 1, false, 300), bus::MqttClient::kPublishTimeout);
  EXPECT_EQ(probe->open_publish_waits(), 0);
  // The client is destroyed while the acknowledgement for its last publication is still held.
  probe.reset();
}

// Works on the shared cloud lists directly, clearing them under their lock first.
TEST(CloudQueues, RoutingAndOnePendingStatusPerDevice) {
  auto& l = bus::cloud_lists();
  {
    std::lock_guard lk(l.mu);
    l.control.clear();
    l.status.clear();
  }
  product_set_mac_str(kHome);
  const std::string own = std::string("jsonStatus/") + kHome;
  // Two statuses for dev1: only the second, "b", is kept, so each device has at most one pending
  // status; dev2's stands apart.
  EXPECT_EQ(mqtt_publish_api((own + "/dev1").c_str(), 5, 7, "a", 1), 0);
  EXPECT_EQ(mqtt_publish_api((own + "/dev1").c_str(), 1, 1, "b", 1), 0);
  EXPECT_EQ(mqtt_publish_api((own + "/dev2").c_str(), 1, 0, "c", 1), 0);
  // A status on the home's own topic with no device part goes to the control list, as does
  // response/x.
  EXPECT_EQ(mqtt_publish_api(own.c_str(), 1, 0, "hub", 3), 0);
  EXPECT_EQ(mqtt_publish_api("response/x", 1, 0, "r", 1), 0);
  // A zero length or a null topic is refused with -1 and queues nothing.
  EXPECT_EQ(mqtt_publish_api("response/x", 1, 0, "r", 0), -1);
  EXPECT_EQ(mqtt_publish_api(nullptr, 1, 0, "r", 1), -1);
  std::lock_guard lk(l.mu);
  ASSERT_EQ(l.status.size(), 2u);
  EXPECT_EQ(l.status[0].payload, "b") << "only the newer status of dev1 waits";
  EXPECT_EQ(l.status[1].payload, "c");
  EXPECT_EQ(l.status[0].retain_flag, 1);
  EXPECT_EQ(l.status[0].qos, 1);
  ASSERT_EQ(l.control.size(), 2u) << "the hub's own status goes with the controls";
  EXPECT_EQ(l.control[0].payload, "hub");
  // Cleared again so the link does not send these entries for other tests.
  l.control.clear();
  l.status.clear();
}
