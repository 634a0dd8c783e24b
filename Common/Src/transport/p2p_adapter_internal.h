// Internal values of the transport adapter.
#pragma once

#include <cstdint>

namespace qx {

// Stands for a transport handle of 0 (see p2p_adapter.cpp).
constexpr int32_t kZeroHandleAlias = 0x7FFFFFFF;

}  // namespace qx
