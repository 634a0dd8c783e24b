// Message builders of the tunnel tests, for the tunnel fuzz targets' seeds.
#pragma once

#include "tunnel/tunnel_test_util.h"

namespace qxfuzz {

using tt::WireCloseMsg;
using tt::WireDataMsg;
using tt::WireOpenMsg;
using tt::WireOpenRespMsg;
using tt::Word;

inline st_SockAddr_In Addr(uint16_t port) {
    return tt::Addr(2, port, 0x7F000001);
}

}  // namespace qxfuzz
