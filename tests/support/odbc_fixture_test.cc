// The PostgreSQL fixture: a start on a port another program holds moves to another port, and the server
// found there is the cluster's own.
#include "tests/support/odbc_fixture.h"

#include <gtest/gtest.h>

#include "platform/socket.h"

namespace vyx::test {
namespace {

TEST(PostgresCluster, AStartOnATakenPortIsTriedAgainOnAnother) {
  const UniqueFd taken = tcp_listen("127.0.0.1", 0, 1);
  ASSERT_TRUE(taken);
  const int port = bound_port(taken.get());
  PostgresCluster cluster(port);
  ASSERT_TRUE(cluster.running()) << cluster.error();
  EXPECT_NE(cluster.port(), port);
  EXPECT_TRUE(tcp_connect("127.0.0.1", static_cast<uint16_t>(cluster.port())));
}

}  // namespace
}  // namespace vyx::test
