#include "wire/engine_state.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

namespace karvelo::wire {
namespace {

using S = EngineState;

// Every pair of states, against the moves the engine makes on its ways to
// an end: the handshake, the orderly endings, a break and an end at once.
TEST(EngineStateTest, OnlyTheEnginesOwnMovesAreAllowed) {
  const std::set<std::pair<S, S>> moves = {
      {S::kNotInitialized, S::kHandshaking},
      {S::kNotInitialized, S::kEnded},  // dropped before its first poll
      {S::kHandshaking, S::kEstablished},
      {S::kHandshaking, S::kBroken},
      {S::kHandshaking, S::kEnded},
      {S::kEstablished, S::kFinishing},
      {S::kEstablished, S::kBroken},
      {S::kEstablished, S::kEnded},  // an abort
      {S::kFinishing, S::kHalfClosed},
      {S::kFinishing, S::kAwaitingAck},
      {S::kFinishing, S::kDraining},
      {S::kFinishing, S::kBroken},
      {S::kFinishing, S::kEnded},
      {S::kHalfClosed, S::kBroken},
      {S::kHalfClosed, S::kEnded},
      {S::kAwaitingAck, S::kBroken},
      {S::kAwaitingAck, S::kEnded},
      {S::kDraining, S::kBroken},
      {S::kDraining, S::kEnded},
      {S::kBroken, S::kEnded},
  };
  std::set<std::string> names;
  for (int f = 0; f < kEngineStateCount; ++f) {
    const S from = static_cast<S>(f);
    names.insert(engine_state_name(from));
    for (int t = 0; t < kEngineStateCount; ++t) {
      const S to = static_cast<S>(t);
      SCOPED_TRACE(std::string(engine_state_name(from)) + " -> " +
                   engine_state_name(to));
      EXPECT_EQ(engine_transition_allowed(from, to),
                moves.count({from, to}) == 1);
    }
  }
  // Each state has a name of its own, for the log.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kEngineStateCount));
  EXPECT_EQ(names.count("?"), 0u);
}

}  // namespace
}  // namespace karvelo::wire
