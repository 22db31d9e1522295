/*
 * Turns the two state enums into their words. requestStateFrom goes the other way for requests by
 * comparing the text with stateText's own results, so a changed word takes effect in both
 * directions.
 */
#include "transfer/states.hpp"

namespace transfer {

std::string_view stateText(RequestState s) {
  switch (s) {
    case RequestState::pending: return "pending";
    case RequestState::approved: return "approved";
    case RequestState::rejected: return "rejected";
    case RequestState::done: return "done";
  }
  // Reached only when s holds a value outside the enumerators.
  return {};
}

std::string_view stateText(SendState s) {
  switch (s) {
    case SendState::waiting: return "waiting";
    case SendState::uploading: return "uploading";
    case SendState::done: return "done";
    case SendState::failed: return "failed";
    case SendState::cancelled: return "cancelled";
    case SendState::rejected: return "rejected";
  }
  return {};
}

std::optional<RequestState> requestStateFrom(std::string_view text) {
  for (auto s : {RequestState::pending, RequestState::approved, RequestState::rejected, RequestState::done})
    if (stateText(s) == text) return s;
  return std::nullopt;
}

}  // namespace transfer
