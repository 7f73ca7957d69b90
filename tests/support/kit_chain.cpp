/*
 * Brings the system up and registers the caller's encoded-stream callback. It then sets the
 * channel map and display standard, creates each link with its parameters, and starts the links in
 * two groups around the HDMI output switch. A failing step ends the setup at that assertion. One
 * pass-through parameter block serves several links.
 */
#include "kit_chain.h"

#include <gtest/gtest.h>

void kit_build_test_chain(const KitTestChain& c) {
    ASSERT_EQ(System_init(), 0);
    ASSERT_EQ(System_linkControl(LINK_ID_SYSTEM, SYSTEM_CMD_START, nullptr, 0, 1), 0);
    VencCallbacks cb;
    cb.pfnNewData = c.pfnNewData;
    Venc_registerCallback(&cb, c.pCbArg);
    SystemChannelMap map;
    map.aWords[0] = 1;
    ASSERT_EQ(System_linkControl(LINK_ID_SYSTEM, SYSTEM_CMD_SET_CH_MAP, &map, sizeof map, 1), 0);
    VdisParams disp;
    Vdis_params_init(&disp);
    disp.aWords[VDIS_WORD_HDMI_STD] = c.nDisplayStd;
    ASSERT_EQ(System_linkControl(LINK_ID_SYSTEM, SYSTEM_CMD_SET_DISPLAY, &disp, sizeof disp, 1), 0);
    IpcBitsOutLinkCreateParams out;
    out.aChInfo[0].nWidth = c.nWidth;
    out.aChInfo[0].nHeight = c.nHeight;
    LinkPassCreateParams pass;
    DecLinkCreateParams dec;
    dec.aChParams[0].nMaxWidth = c.nWidth;
    dec.aChParams[0].nMaxHeight = c.nHeight;
    DupLinkCreateParams dup;
    EncLinkCreateParams enc;
    enc.aChParams[0].nFrameRate = c.nFps;
    enc.aChParams[0].nBitRate = c.nBitRate;
    // The second encoder channel gets a fixed 1300000 bit/s, whatever c holds.
    enc.aChParams[1].nBitRate = 1300000;
    IpcBitsInLinkCreateParams in;
    VencCallbacks got;
    // The bits-in link is created with the callback and argument the encoder side reports after
    // the registration above.
    Venc_getCallbackInfo(&got, &in.pCbArg);
    in.pfnNewData = got.pfnNewData;
    MosaicLinkCreateParams mosaic;
    OutputLinkCreateParams output;
    DisplayLinkCreateParams display;
    // Creation follows the chain from bits-out through decoder, encoder and mosaic to display.
    ASSERT_EQ(System_linkCreate(LINK_ID_BITS_OUT, &out, sizeof out), 0);
    ASSERT_EQ(System_linkCreate(LINK_ID_VPSS_BITS_IN, &pass, sizeof pass), 0);
    ASSERT_EQ(System_linkCreate(LINK_ID_DECODER, &dec, sizeof dec), 0);
    ASSERT_EQ(System_linkCreate(LINK_ID_DUP, &dup, sizeof dup), 0);
    ASSERT_EQ(System_linkCreate(LINK_ID_PRE_MOSAIC, &pass, sizeof pass), 0);
    ASSERT_EQ(System_linkCreate(LINK_ID_ENCODER, &enc, sizeof enc), 0);
    ASSERT_EQ(System_linkCreate(LINK_ID_VPSS_BITS_OUT, &pass, sizeof pass), 0);
    ASSERT_EQ(System_linkCreate(LINK_ID_BITS_IN, &in, sizeof in), 0);
    ASSERT_EQ(System_linkCreate(LINK_ID_MOSAIC, &mosaic, sizeof mosaic), 0);
    ASSERT_EQ(System_linkCreate(LINK_ID_OUTPUT, &output, sizeof output), 0);
    ASSERT_EQ(System_linkCreate(LINK_ID_SINK, &pass, sizeof pass), 0);
    ASSERT_EQ(System_linkCreate(LINK_ID_DISPLAY, &display, sizeof display), 0);
    // The receiving end (bits-in, VPSS bits-out, encoder, display) starts before the HDMI switch
    // and before the links that feed it.
    for (std::uint32_t id : {LINK_ID_BITS_IN, LINK_ID_VPSS_BITS_OUT, LINK_ID_ENCODER, LINK_ID_DISPLAY})
        ASSERT_EQ(System_linkStart(id), 0);
    OutputHdmiPrm hdmi;
    ASSERT_EQ(System_linkControl(LINK_ID_OUTPUT, OUTPUT_CMD_HDMI_SWITCH, &hdmi, sizeof hdmi, 1), 0);
    for (std::uint32_t id : {LINK_ID_MOSAIC, LINK_ID_DUP, LINK_ID_VPSS_BITS_IN, LINK_ID_BITS_OUT, LINK_ID_DECODER})
        ASSERT_EQ(System_linkStart(id), 0);
}
