// Entries a running receiver will not write as the archive asks: each is
// told at the receiver as it is met, the transfer is reported as incomplete
// with its count on both ends, and everything else arrives. The sender is
// written here with the project's own session over loopback, since a
// karvelo sender never names an entry with "..".
#include <gtest/gtest.h>
#include <sodium.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "archive/tar_test_util.h"
#include "base/byte_stream.h"
#include "receiver.h"
#include "session/session.h"
#include "testing/run_task.h"
#include "testing/scratch_dir.h"

namespace karvelo {
namespace {

namespace fs = std::filesystem;
using archive::read_testing::TestArchive;
using archive::read_testing::TestHeader;
using asio::ip::tcp;

// Sends `archive` as a verifying sender with an empty report, and returns
// how the receiver confirmed it.
asio::awaitable<Result<session::Confirmation>> send_raw(
    std::uint16_t port, Secret<32> secret, std::vector<std::uint8_t> archive) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
      asio::use_awaitable);
  auto session = co_await session::open_session(std::move(socket), secret,
                                                /*is_initiator=*/true);
  if (!session) co_return std::move(session).error();
  if (auto sent = co_await write_all(session->stream, archive); !sent) {
    co_return std::move(sent).error();
  }
  co_return co_await session::confirm_delivery(*session, {});
}

TEST(RefusalTest, NamesThatGoUpAreToldOnBothEndsAndTheRestArrives) {
  ASSERT_GE(sodium_init(), 0);
  testing::ScratchDir tmp;
  const std::string dst = tmp / "dst";
  TestArchive archive;
  archive.entry(TestHeader("kept", '0', 4), "kept")
      .entry(TestHeader("../escaped", '0', 3), "out")
      .entry(TestHeader("sub/../inside", '0', 2), "in")
      .end();
  testing::Receiver recv(dst);
  asio::io_context io;
  auto confirmed = testing::run_until(
      io, send_raw(recv.port, recv.secret, archive.bytes()));
  ASSERT_TRUE(confirmed.has_value());
  ASSERT_TRUE(confirmed->ok()) << confirmed->error().chain();
  EXPECT_EQ((*confirmed)->delivery, session::Delivery::kConfirmed);
  const session::ReceiverReport want{
      2,
      {{session::Refused::kNameLeadsUp, "../escaped"},
       {session::Refused::kNameLeadsUp, "sub/../inside"}}};
  EXPECT_EQ((*confirmed)->refused, want);

  recv.expect_connection();
  EXPECT_EQ(recv.child.next_err_line(), "write into dir: " + dst);
  for (const char* name : {"../escaped", "sub/../inside"}) {
    EXPECT_EQ(recv.child.next_err_line(),
              std::string("not written: `") + name +
                  "`: its name goes up with \"..\", which is never followed");
  }
  EXPECT_EQ(recv.child.next_err_line(),
            "incomplete: 2 entries of the archive were not written here "
            "(named above)");
  EXPECT_EQ(testing::read_file(dst + "/kept"), "kept");
  EXPECT_FALSE(fs::exists(tmp / "escaped"));
  EXPECT_FALSE(fs::exists(dst + "/inside"));
  EXPECT_FALSE(fs::exists(dst + "/sub"));
}

}  // namespace
}  // namespace karvelo
