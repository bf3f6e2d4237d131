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
#include "recv/extract.h"
#include "session/session.h"
#include "subprocess.h"
#include "testing/run_task.h"
#include "testing/scratch_dir.h"
#include "token/token.h"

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
  auto confirmed =
      testing::run_until(io, send_raw(recv.port, recv.secret, archive.bytes()));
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

// Receives one archive into `dst` as a verifying receiver and answers with
// `refused` beside its receipt, as a receiver that could not write those
// entries does.
asio::awaitable<Result<void>> receive_refusing(
    tcp::acceptor& acceptor, Secret<32> secret, std::string dst,
    session::ReceiverReport refused) {
  tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
  auto session = co_await session::open_session(std::move(socket), secret,
                                                /*is_initiator=*/false);
  if (!session) co_return std::move(session).error();
  auto extracted = co_await recv::extract_archive(session->stream, dst);
  if (!extracted) co_return extracted;
  auto claim = co_await session::verify_archive(*session);
  if (!claim) co_return std::move(claim).error();
  if (!*claim) co_return Error::other("the sender did not verify");
  auto sent = co_await session::send_receipt(*session, (*claim)->tag, refused);
  if (!sent) co_return sent;
  co_return co_await session->stream.end_session();
}

TEST(RefusalTest, SenderNamesWhatTheReceiverDidNotWriteAndFails) {
  ASSERT_GE(sodium_init(), 0);
  testing::ScratchDir tmp;
  const std::string src = tmp / "src", dst = tmp / "dst";
  fs::create_directories(src + "/shared");
  fs::create_directories(dst);
  testing::write_file(src + "/a", "a");
  asio::io_context io;
  tcp::acceptor acceptor(io,
                         tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Token token;
  token.addrs = {asio::ip::make_address("127.0.0.1")};
  token.port = acceptor.local_endpoint().port();
  randombytes_buf(token.secret.data(), token.secret.size());
  testing::Child sender({"karvelo", "send", src, token.encode()});
  session::ReceiverReport refused{4,  // two named, two more counted
                                  {{session::Refused::kModeNotSet, "./shared"},
                                   {session::Refused::kNameLeadsUp, "../x"}}};
  auto received = testing::run_until(
      io, receive_refusing(acceptor, token.secret, dst, refused));
  ASSERT_TRUE(received.has_value());
  EXPECT_TRUE(received->ok()) << received->error().chain();
  testing::Outcome o = sender.finish();
  EXPECT_EQ(o.status, 1);
  const std::string tail =
      "incomplete: the receiver did not write 4 entries as the archive "
      "asked:\n"
      "  moved or replaced there before its permissions were set: "
      "`./shared`\n"
      "  its name goes up with \"..\", never followed: `../x`\n"
      "  and 2 more\n"
      "4 entries were not written by the receiver (named above); the "
      "receiver confirmed everything else\n";
  ASSERT_GE(o.err.size(), tail.size()) << o.err;
  EXPECT_EQ(o.err.substr(o.err.size() - tail.size()), tail) << o.err;
  EXPECT_EQ(testing::read_file(dst + "/a"), "a");
}

}  // namespace
}  // namespace karvelo
