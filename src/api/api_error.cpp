/*
 * Builds the text users see from an error's kind, taking the reasons for EntryRejected and the
 * detail for the rest, except AuthExpired, whose text is fixed.
 */
#include "api/api_error.h"

namespace quorvik {

std::string ApiError::text() const {
  switch (kind_) {
    case Kind::ConnectionLost: return "Quorvik connection lost: " + detail_;
    case Kind::AuthExpired: return "API key expired \u2014 please re-enter";
    case Kind::EntryRejected: return fmt::format("Entry rejected: {}", fmt::join(reasons_, ", "));
    case Kind::ServerError: return local_ ? detail_ : "Quorvik server error: " + detail_;
    case Kind::PeriodLocked: return "Period locked: " + detail_;
  }
  return detail_;
}

}  // namespace quorvik
