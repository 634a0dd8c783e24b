// The agent-library side of aes_symbols_test: this translation unit sees the
// library's header (its three-argument AES_ecb_encrypt) and nothing of
// libcrypto's.
#include "QX_P2PTunnelAgent.h"

void AgentEncodeDataIn(void *data, unsigned length, const void *key) {
    AESEncodeDataIn(data, length, key);
}
