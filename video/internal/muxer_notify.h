// The distributor's messages to the controller (the controller's command codes).
#pragma once

struct MuxerCtx;

constexpr int kMuxerCtrlCloseFile = 0;
constexpr int kMuxerCtrlRecordStarted = 3;
constexpr int kMuxerCtrlConfigured = 4;
constexpr int kMuxerCtrlWriteError = 6;

// The context whose last write-error second limits the reports to one a second.
void muxer_notify_set_ctx(MuxerCtx* pCtx);
void muxer_notify_controller(int nCode, int nValue);
