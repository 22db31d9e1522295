// The transfer routes' handlers: the peer-facing request and status, the user's answer and the
// incoming list, and the page's send job. Each reads its request, asks incoming or the sender,
// and writes the reply.
#pragma once

#include "core/slots.hpp"
#include "http/request.hpp"
#include "transfer/incoming.hpp"
#include "transfer/send.hpp"

namespace transfer {

// POST /api/pc/request. slots: large announcements are decoded one at a time.
void handlePCRequest(Incoming& incoming, core::BodySlots& slots, http::Request& r, http::Response& w);
void handlePCStatus(Incoming& incoming, http::Request& r, http::Response& w);
void handlePCRespond(Incoming& incoming, http::Request& r, http::Response& w);
void handlePCIncoming(Incoming& incoming, http::Request& r, http::Response& w);
// GET /api/pc/incoming-files?id=&offset=&limit=: a page of one request's files (local only).
void handlePCIncomingFiles(Incoming& incoming, http::Request& r, http::Response& w);
void handleSend(Sender& sender, http::Request& r, http::Response& w);
void handleSendStatus(Sender& sender, http::Request& r, http::Response& w);
void handleSendCancel(Sender& sender, http::Request& r, http::Response& w);

}  // namespace transfer
