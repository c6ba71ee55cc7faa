// main() for suites whose services (publisher pools, request task, cloud
// session) live for the life of the process, as on the hub: end without
// running static destructors under their threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  fflush(stdout);
  fflush(stderr);
  _exit(rc);
}
