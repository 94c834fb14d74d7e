/*
 * Turns each Move into a short phrase backed by a string literal, so the returned view never
 * dangles.
 */
#include "node/routing/key_move.h"

namespace quorl {

std::string_view move_name(Move move) {
  switch (move) {
    case Move::kRelease:
      return "release";
    case Move::kHandOverAtLeave:
      return "hand-over at a leave";
    case Move::kHandOverAtJoin:
      return "hand-over at a join";
    case Move::kFenced:
      return "fence";
    case Move::kLeaseLost:
      return "lost lease";
    case Move::kHeldDead:
      return "death";
  }
  // Only a value outside the enumerators gets here.
  return "move";
}

}  // namespace quorl
