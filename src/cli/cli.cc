// The front end: ignores the broken-pipe signal, installs logging, parses the
// command line and runs the chosen flow as the first task of an io_context
// driven on the main thread. A flow's error is printed as its outermost
// message and its causes, joined by ": ", and ends the process at once with
// status 1, without waiting for any other task or thread.
#include "cli/cli.h"

#include <sodium.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "base/console.h"
#include "base/log.h"
#include "cli/parser.h"
#include "recv/run_accept.h"
#include "send/run_send.h"

namespace karvelo::cli {
namespace {

[[noreturn]] void fail_now(std::string_view message) {
  console_line(message);
  std::fflush(nullptr);
  ::_exit(1);
}

asio::awaitable<Result<void>> run_command(Command command) {
  if (auto* r = std::get_if<Recv>(&command)) {
    co_return co_await recv::run_accept(std::move(r->path));
  }
  auto& s = std::get<Send>(command);
  co_return co_await send::run_send(std::move(s.path), std::move(s.token));
}

// What the flow's completion left: an exception here is a bug in the
// program, reported like an error.
void on_flow_done(asio::io_context& io, std::exception_ptr thrown,
                  Result<void> result) {
  if (thrown) {
    std::string what = "internal error";
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      what += ": ";
      what += e.what();
    } catch (...) {
    }
    fail_now(what);
  }
  if (!result) fail_now(result.error().chain());
  io.stop();
}

int run_flow(Command command) {
  if (sodium_init() < 0) fail_now("libsodium could not be initialised");
  asio::io_context io(1);
  asio::co_spawn(io, run_command(std::move(command)),
                 [&io](std::exception_ptr thrown, Result<void> result) {
                   on_flow_done(io, thrown, std::move(result));
                 });
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  log::init_from_env();
  std::vector<std::string> args(argv, argv + argc);
  auto outcome = parse_command_line(args);
  if (auto* exit = std::get_if<Exit>(&outcome)) {
    write_text(exit->to_stdout ? STDOUT_FILENO : STDERR_FILENO, exit->text);
    return exit->status;
  }
  return run_flow(std::get<Command>(std::move(outcome)));
}

}  // namespace karvelo::cli
