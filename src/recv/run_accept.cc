// Start-up of the receiver (folder and its probe, addresses, secret,
// listener, token) and the serving loop. The accept loop runs beside it (see
// admission.h) and hands it the senders that proved the token, in order;
// each is served to the end (extraction, verification, end of the session)
// before the next one is taken.
#include "recv/run_accept.h"

#include <dirent.h>
#include <sodium.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/blocking.h"
#include "base/console.h"
#include "base/display.h"
#include "base/progress.h"
#include "base/secret.h"
#include "recv/admission.h"
#include "recv/destination.h"
#include "recv/extract.h"
#include "recv/target_probe.h"
#include "session/session.h"
#include "token/addresses.h"
#include "token/token.h"

// GCC 12 reports Asio's coroutine frame allocator (aligned_alloc paired with
// its own matching free) as mismatched once it inlines both; a false alarm.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace karvelo::recv {
namespace {

using asio::ip::tcp;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr int kBacklog = 128;

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

std::string parent_of(const std::string& path) {
  auto end = path.find_last_not_of('/');
  if (end == std::string::npos) return "";
  auto slash = path.rfind('/', end);
  if (slash == std::string::npos) return "";
  return path.substr(0, slash == 0 ? 1 : slash);
}

// Listens on 0.0.0.0 with an operating-system chosen port.
Result<tcp::acceptor> listen_any(const asio::any_io_executor& ex) {
  tcp::acceptor acceptor(ex);
  asio::error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) acceptor.listen(kBacklog, ec);
  if (ec) return Error::from(ec);
  return acceptor;
}

// The state the receiver keeps from start-up for every connection. The
// target is held open from before the token is printed: every transfer
// works beneath that very folder, whatever is renamed or planted at its
// path later.
struct Listening {
  tcp::acceptor acceptor;
  Secret<32> secret;
  std::shared_ptr<const Target> target;
};

// Succeeds when the target can be listed and holds no entry; otherwise
// fails with "Directory is not empty or does not exist".
Result<void> check_empty(const Target& target) {
  auto fail = [] {
    return Error::other("Directory is not empty or does not exist");
  };
  const int fd = ::openat(target.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::unique_ptr<DIR, DirCloser> dir(fd < 0 ? nullptr : ::fdopendir(fd));
  if (!dir) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    return Error::wrap(
        "could not read directory `" + display_path(target.path()) + "`",
        Error::os(err));
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) return errno == 0 ? ok() : fail();
    if (std::strcmp(entry->d_name, ".") != 0 &&
        std::strcmp(entry->d_name, "..") != 0) {
      return fail();
    }
  }
}

// Said before a token that names no address: senders elsewhere cannot use
// it, although the receiver listens.
constexpr char kNoAddress[] =
    "no address to reach this computer: it has no IPv4 address other than "
    "loopback, so the token holds none and no sender can connect with it";

// Steps before the first connection: folder and its probe, token parts,
// listener, lines.
asio::awaitable<Result<Listening>> start_listening(const std::string& path) {
  if (auto r = create_dir_all(path); !r) co_return std::move(r).error();
  auto target = Target::open(path);
  if (!target) co_return std::move(target).error();
  if (auto r = check_empty(*target); !r) co_return std::move(r).error();
  if (auto r = probe_target(*target); !r) co_return std::move(r).error();
  auto addrs = token::find_addresses();
  if (!addrs) co_return std::move(addrs).error();
  Token token;
  token.addrs = std::move(*addrs);
  randombytes_buf(token.secret.data(), token.secret.size());
  auto acceptor = listen_any(co_await asio::this_coro::executor);
  if (!acceptor) co_return std::move(acceptor).error();
  asio::error_code ec;
  auto local = acceptor->local_endpoint(ec);
  if (ec) co_return Error::from(ec);
  token.port = local.port();
  console_line("write into folder " + path);
  if (token.addrs.empty()) console_line(kNoAddress);
  console_line("token to copy to peer:");
  console_line(token.encode());
  co_return Listening{std::move(*acceptor), token.secret,
                      std::make_shared<const Target>(std::move(*target))};
}

std::string entries_text(std::uint64_t count) {
  return count == 1 ? "1 entry" : std::to_string(count) + " entries";
}

// The line for an entry the sender reported, with what became of it here.
std::string reported_line(const Target& target,
                          const session::ReportedEntry& entry) {
  std::optional<Destination> d = destination_of(target.path(), entry.name);
  const std::string shown = "`" + display_path(d ? d->path : entry.name) + "`";
  switch (entry.shortfall) {
    case session::Shortfall::kLeftOut:
      return "  left out, the sender could not read it: " + shown;
    case session::Shortfall::kCut: {
      Result<bool> removed = discard_entry_file(target, entry.name);
      if (!removed) {
        // The error names the file: "could not remove `P`: ...".
        return "  changed while the sender read it; " + removed.error().chain();
      }
      if (*removed) {
        return "  changed while the sender read it, removed: " + shown;
      }
      return "  changed while the sender read it, not here: " + shown;
    }
    case session::Shortfall::kGrew:
      return "  grew while the sender read it, only its first part is here: " +
             shown;
  }
  return "  " + shown;
}

// Says which entries the sender could not send as it found them, and
// removes those whose data end in its zero padding; everything else of the
// archive stays.
asio::awaitable<void> report_incomplete(const Target& target,
                                        const session::SenderReport& report) {
  console_line("incomplete: the sender could not send " +
               entries_text(report.count) + " as it found them:");
  const std::vector<session::ReportedEntry>* entries = &report.entries;
  auto job = [&target, entries] {
    std::vector<std::string> lines;
    for (const session::ReportedEntry& entry : *entries) {
      lines.push_back(reported_line(target, entry));
    }
    return lines;
  };
  std::vector<std::string> lines = co_await run_blocking(std::move(job));
  for (const std::string& line : lines) console_line(line);
  if (report.count > report.entries.size()) {
    console_line("  and " +
                 std::to_string(report.count - report.entries.size()) +
                 " more");
  }
}

// What extraction did not write as the archive asked: each refusal is told
// as it happens (the first kMaxReportedEntries by name, the rest counted),
// and kept for the receiver's report to a verifying sender.
class RefusalLog {
 public:
  void add(Refusal refusal) {
    ++report_.count;
    if (report_.entries.size() < session::kMaxReportedEntries) {
      console_line(refusal.why.chain());
      report_.entries.push_back({static_cast<session::Refused>(refusal.kind),
                                 std::move(refusal.name)});
    } else if (report_.count == session::kMaxReportedEntries + 1) {
      console_line(
          "more entries were not written: they are counted, not named");
    }
  }
  const session::ReceiverReport& report() const { return report_; }

 private:
  session::ReceiverReport report_;
};

// Serves one sender that proved the token: its lines, the extraction of the
// archive its session carries, the verification, and the end of the
// session, which lets the sender finish at once. "done" comes only
// once everything is on disk and, with a sender that verifies, the archive
// and the sender's report matched its tag and the report is empty; a
// non-empty report is told instead, as an incomplete transfer, and the
// receiver goes on. The receipt follows either. A sender that does not
// verify is named on a line before "done". A failure resets the connection
// so that the sender cannot take it for delivery. A terminal shows the
// status line while the archive arrives and a summary at the end.
asio::awaitable<Result<void>> serve_connection(
    Admitted sender, const std::shared_ptr<const Target>& target) {
  const std::string& path = target->path();
  session::Session& session = sender.session;
  console_line("new connection from " + peer_text(sender.peer));
  console_line("write into dir: " + path);
  auto executor = co_await asio::this_coro::executor;
  ProgressDisplay progress(executor, stderr_terminal_style());
  // The sender's total comes on "karvelo-verify"; the line asks for it.
  if (session.verifier) {
    session::Verifier& verifier = *session.verifier;
    progress.set_total_source([&verifier]() -> std::optional<ProgressTotal> {
      std::optional<session::ArchiveTotal> total = verifier.poll();
      if (!total) return std::nullopt;
      return ProgressTotal{total->bytes, total->entries};
    });
  }
  CountingSource counted(session.stream, progress.counter());
  std::function<void()> on_entry = [&progress] {
    progress.counter().add_entry();
  };
  RefusalLog refusals;
  auto extracted = co_await extract_archive(
      counted, target, std::move(on_entry),
      [&refusals](Refusal r) { refusals.add(std::move(r)); });
  Result<std::optional<session::SenderClaim>> checked =
      std::optional<session::SenderClaim>();
  if (extracted) {
    checked = co_await session::verify_archive(session);
  } else {
    checked = std::move(extracted).error();
  }
  if (!checked) {
    // The sender must not take the end of the connection for delivery.
    (void)co_await session.stream.abort_session();
    co_return std::move(checked).error();
  }
  progress.stop();
  const std::optional<session::SenderClaim>& claim = *checked;
  const session::ReceiverReport& refused = refusals.report();
  if (!claim) {
    console_line(
        "the sender does not verify: done means the archive reached its end "
        "marker, unchecked against what was sent");
  } else if (claim->report.count > 0) {
    co_await report_incomplete(*target, claim->report);
  }
  if (refused.count > 0) {
    console_line("incomplete: " + entries_text(refused.count) +
                 " of the archive " + (refused.count == 1 ? "was" : "were") +
                 " not written here (named above)");
  }
  if ((!claim || claim->report.count == 0) && refused.count == 0) {
    console_line("done");
  }
  progress.print_summary("received");
  if (claim) {
    (void)co_await session::send_receipt(session, claim->tag, refused);
  }
  // The archive is complete; a session that is already gone needs no end.
  (void)co_await session.stream.end_session();
  co_return ok();
}

}  // namespace

Result<void> create_dir_all(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return ok();
  int err = errno;
  if (err == ENOENT) {
    std::string parent = parent_of(path);
    if (!parent.empty() && parent != path) {
      if (auto r = create_dir_all(parent); !r) return r;
      if (::mkdir(path.c_str(), 0777) == 0) return ok();
      err = errno;
    }
  }
  if (is_directory(path)) return ok();
  return Error::wrap("could not create folder `" + display_path(path) + "`",
                     Error::os(err));
}

asio::awaitable<Result<void>> run_accept(std::string path) {
  auto listening = co_await start_listening(path);
  if (!listening) co_return std::move(listening).error();
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<AdmittedQueue> admitted = make_admitted_queue(executor);
  asio::co_spawn(executor,
                 admit_connections(std::move(listening->acceptor),
                                   listening->secret, admitted),
                 asio::detached);
  for (;;) {
    auto [ec, admission] = co_await admitted->async_receive(kAsTuple);
    if (ec) co_return Error::from(ec);
    if (auto* failed = std::get_if<Error>(&admission)) {
      co_return std::move(*failed);
    }
    auto served = co_await serve_connection(
        std::get<Admitted>(std::move(admission)), listening->target);
    if (!served) co_return std::move(served).error();
  }
}

}  // namespace karvelo::recv
