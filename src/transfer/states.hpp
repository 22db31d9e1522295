// The states of a PC-to-PC transfer, each with its one text (the word the peer, the page and the
// window read).
#pragma once

#include <optional>
#include <string_view>

namespace transfer {

// An incoming request as the receiving PC keeps it.
enum class RequestState { pending, approved, rejected, done };
// The sending PC's job.
enum class SendState { waiting, uploading, done, failed, cancelled, rejected };

std::string_view stateText(RequestState s);
std::string_view stateText(SendState s);
// A peer's word for its request; nullopt for anything else (an older or foreign peer).
std::optional<RequestState> requestStateFrom(std::string_view text);

// A job that has not ended yet.
inline bool isActive(SendState s) { return s == SendState::waiting || s == SendState::uploading; }

}  // namespace transfer
