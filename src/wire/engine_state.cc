// The names of the engine's states and the table of its moves.
#include "wire/engine_state.h"

#include <array>

namespace karvelo::wire {
namespace {

using S = EngineState;

// The enumerators have no explicit values, so they count up from 0 in declaration order:
// kNotInitialized is 0 and kEnded is 8.
constexpr int index_of(S s) { return static_cast<int>(s); }

// Row: from; column: to.
using Row = std::array<bool, kEngineStateCount>;

// The row starts all false, so a move is refused unless its target is listed here.
constexpr Row row_of(std::initializer_list<S> targets) {
  Row row{};
  for (S to : targets) row[index_of(to)] = true;
  return row;
}

// Rows are matched to states by position alone, so their order must follow the enum; the names
// beside them are only comments. No row lists its own state, and the empty last row makes kEnded
// final.
constexpr std::array<Row, kEngineStateCount> kAllowed = {
    /* kNotInitialized */ row_of({S::kHandshaking, S::kEnded}),
    /* kHandshaking */ row_of({S::kEstablished, S::kBroken, S::kEnded}),
    /* kEstablished */ row_of({S::kFinishing, S::kBroken, S::kEnded}),
    /* kFinishing */
    row_of(
        {S::kHalfClosed, S::kAwaitingAck, S::kDraining, S::kBroken, S::kEnded}),
    /* kHalfClosed */ row_of({S::kBroken, S::kEnded}),
    /* kAwaitingAck */ row_of({S::kBroken, S::kEnded}),
    /* kDraining */ row_of({S::kBroken, S::kEnded}),
    /* kBroken */ row_of({S::kEnded}),
    /* kEnded */ row_of({}),
};

}  // namespace

const char* engine_state_name(EngineState state) {
  switch (state) {
    case S::kNotInitialized:
      return "NotInitialized";
    case S::kHandshaking:
      return "Handshaking";
    case S::kEstablished:
      return "Established";
    case S::kFinishing:
      return "Finishing";
    case S::kHalfClosed:
      return "HalfClosed";
    case S::kAwaitingAck:
      return "AwaitingAck";
    case S::kDraining:
      return "Draining";
    case S::kBroken:
      return "Broken";
    case S::kEnded:
      return "Ended";
  }
  // Reached only by a value that is no enumerator, such as a cast integer.
  return "?";
}

bool engine_transition_allowed(EngineState from, EngineState to) {
  const int f = index_of(from);
  const int t = index_of(to);
  // Checked before indexing: a cast 9 would read past the last row, so it is refused.
  if (f < 0 || f >= kEngineStateCount || t < 0 || t >= kEngineStateCount) {
    return false;
  }
  return kAllowed[f][t];
}

}  // namespace karvelo::wire
