// A request sent to the layer as the miniport sends one: the header, payload words after it, and a reply
// buffer with room to spare, so a test can see that nothing is written past the reply length.
#pragma once

#include <cstring>
#include <vector>

#include "dal/dal_request.h"

namespace dal_kit {

struct RequestExchange {
  // Sends a request of inputLength bytes (header plus payload) into a reply of replyLength bytes; written
  // starts as `untouched` so a test sees whether the layer reported a length.
  ULONG SendRequest(PVOID layer, const DAL_REQUEST& header, ULONG replyLength, const std::vector<ULONG>& payload,
                    ULONG untouched) {
    request.assign(header.ulSize + 8, 0);
    std::memcpy(request.data(), &header, sizeof header);
    if (!payload.empty()) std::memcpy(request.data() + 16, payload.data(), 4 * payload.size());
    reply.assign(replyLength + 8, 0);
    written = untouched;
    return ulDALRequest(layer, reinterpret_cast<const DAL_REQUEST*>(request.data()), header.ulSize,
                        replyLength ? reply.data() : nullptr, replyLength, &written);
  }
  ULONG ReplyWord(ULONG offset) const {
    ULONG v;
    std::memcpy(&v, reply.data() + offset, 4);
    return v;
  }
  std::vector<UCHAR> request, reply;
  ULONG written = 0;
};

}  // namespace dal_kit
