// Placeholder until the network transport lands: every session function
// reports "not supported".
#include "PeerLink_API.h"

extern "C" {
uint32_t PeerLink_GetAPIVersion(void) { return 0x01000000u; }
// The text is not parsed and no state is kept, so null or malformed text and repeated calls all
// succeed, unlike in pl_api.cpp.
int32_t PeerLink_Initialize(const char *) { return PEERLINK_ERR_OK; }
int32_t PeerLink_DeInitialize(void) { return PEERLINK_ERR_OK; }
// The output struct is left untouched, so a caller must test the result before reading AddrCount.
int32_t PeerLink_NetworkDetect(st_PeerLink_NetInfo *, uint16_t) { return PEERLINK_ERR_NOT_SUPPORTED; }
int32_t PeerLink_NetworkDetectByServer(st_PeerLink_NetInfo *, uint16_t, const char *) { return PEERLINK_ERR_NOT_SUPPORTED; }
int32_t PeerLink_QueryDID(const char *, char *, int32_t) { return PEERLINK_ERR_NOT_SUPPORTED; }
int32_t PeerLink_Share_Bandwidth(int8_t) { return PEERLINK_ERR_NOT_SUPPORTED; }
// Returns at once whatever the timeout, so a caller that loops on Listen needs its own pause.
int32_t PeerLink_Listen(const char *, uint32_t, uint16_t, int8_t, const char *) { return PEERLINK_ERR_NOT_SUPPORTED; }
int32_t PeerLink_Listen_Break(void) { return PEERLINK_ERR_NOT_SUPPORTED; }
int32_t PeerLink_LoginStatus_Check(int8_t *) { return PEERLINK_ERR_NOT_SUPPORTED; }
int32_t PeerLink_Connect(const char *, int8_t, uint16_t) { return PEERLINK_ERR_NOT_SUPPORTED; }
int32_t PeerLink_ConnectByServer(const char *, int8_t, uint16_t, const char *) { return PEERLINK_ERR_NOT_SUPPORTED; }
// Succeeds because Connect never waits here, which leaves nothing to cancel.
int32_t PeerLink_Connect_Break(void) { return PEERLINK_ERR_OK; }
// Connect and Listen never hand out a handle, so from here on any session value is invalid, and
// the output arguments stay unwritten.
int32_t PeerLink_Check(int32_t, st_PeerLink_SessionInfo *) { return PEERLINK_ERR_INVALID_SESSION; }
int32_t PeerLink_Close(int32_t) { return PEERLINK_ERR_INVALID_SESSION; }
int32_t PeerLink_ForceClose(int32_t) { return PEERLINK_ERR_INVALID_SESSION; }
int32_t PeerLink_Write(int32_t, uint8_t, const char *, int32_t) { return PEERLINK_ERR_INVALID_SESSION; }
int32_t PeerLink_Read(int32_t, uint8_t, char *, int32_t *, int32_t) { return PEERLINK_ERR_INVALID_SESSION; }
int32_t PeerLink_Check_Buffer(int32_t, uint8_t, uint32_t *, uint32_t *) { return PEERLINK_ERR_INVALID_SESSION; }
}
