// The backup routes' handlers: each reads its request, asks the receiver, and writes the reply.
#pragma once

#include "backup/receiver.hpp"
#include "backup/verify.hpp"
#include "core/slots.hpp"
#include "http/request.hpp"

namespace backup {

// POST /api/check. slots: large bodies are decoded a few at a time. offerBatches: the batch
// route is there to be told of.
void handleCheck(Receiver& receiver, core::BodySlots& slots, http::Request& r, http::Response& w,
                 bool offerBatches = true);
// POST /api/upload.
void handleUpload(Receiver& receiver, http::Request& r, http::Response& w);
// POST /api/upload-many: several small whole files in one body. slots: bodies are read whole
// before anything is written, so only a few large ones are held at once.
void handleUploadMany(Receiver& receiver, core::BodySlots& slots, http::Request& r, http::Response& w);

// GET /api/verify: the last and the running verify pass and a page of the problem files
// (offset, limit). POST /api/verify {"action": "start" | "stop"}.
void handleVerify(Verifier& verifier, http::Request& r, http::Response& w);

}  // namespace backup
