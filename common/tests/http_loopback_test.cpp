// The loopback listener pair: 127.0.0.1 and [::1] on one port where the machine has both, and the
// IPv4 listener alone, serving, where it has no IPv6 loopback. The second case runs in a network
// namespace whose loopback has IPv6 turned off (the ctest entry http.loopback_without_ipv6 starts
// this binary there with BRISENDAL_TEST_NO_IPV6=1).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/tests/http_test_util.hpp"

namespace {

using boost::asio::ip::tcp;

common::async::Task<common::http::Reply> hello(common::http::Request&) {
  co_return common::http::Reply::text(200, "Hello, World!");
}

// Whether [::1] can be bound here at all.
bool ipv6_loopback_present() {
  boost::asio::io_context io;
  tcp::acceptor probe(io);
  boost::system::error_code ec;
  probe.open(tcp::v6(), ec);
  if (!ec) probe.bind(tcp::endpoint(boost::asio::ip::address_v6::loopback(), 0), ec);
  return !ec;
}

TEST(HttpLoopback, ListensOnBothLoopbacksOrOnIpv4AloneWithoutIpv6) {
  const bool expect_no_ipv6 = std::getenv("BRISENDAL_TEST_NO_IPV6") != nullptr;
  const bool has_ipv6 = ipv6_loopback_present();
  if (expect_no_ipv6) {
    ASSERT_FALSE(has_ipv6) << "[::1] is still there";
  }
  common::http::Router router;
  router.get("/hello", hello);
  common::async::MultiThreadScheduler sched(2);
  auto bound = common::http::Server::bind_loopback(sched.executor(), 0, std::move(router));
  ASSERT_TRUE(bound.ok()) << bound.error().message();
  auto server = std::move(bound).value();
  const auto& endpoints = server->local_endpoints();
  ASSERT_EQ(endpoints.size(), has_ipv6 ? 2u : 1u);
  EXPECT_TRUE(endpoints.front().address().is_v4());
  EXPECT_NE(endpoints.front().port(), 0);
  if (has_ipv6) {
    EXPECT_EQ(endpoints.back().port(), endpoints.front().port());
  }
  server->start();
  http_test::Client client(endpoints.front().port());
  EXPECT_EQ(client.request(http_test::get("/hello")).body(), "Hello, World!");
  common::async::block_on(sched.executor(), server->shutdown());
}

}  // namespace
