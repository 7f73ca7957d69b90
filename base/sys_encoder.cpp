// The encoder's commands: the bit rate with its quantiser triple, the rate reset.
#include "sys_encoder.h"

#include "sys.h"
#include "sys_context.h"

#include <array>
#include <cstdio>

namespace {

struct QpTriple {
    std::uint32_t nQ1;
    std::uint32_t nQ2;
    std::uint32_t nQ3;
};

struct QpRow {
    int nAbove;
    QpTriple qp;
};
// Rows run from the highest threshold down, and the first row whose threshold the rate exceeds
// gives the triple. For example, 3,000,000 bit/s is not above 3,499,999 but is above 2,999,999, so
// it gets {24, 41, 32]. Any rate of 2,000,000 or less falls through to kQpLowest.
constexpr std::array<QpRow, 5> kQpRows = {{
    {3999999, {20, 39, 29}},
    {3499999, {22, 40, 31}},
    {2999999, {24, 41, 32}},
    {2499999, {25, 42, 33}},
    {1999999, {27, 43, 35}},
}};
constexpr QpTriple kQpLowest = {28, 44, 36};

QpTriple qp_for_bitrate(int nBitrate) {
    for (const QpRow& row : kQpRows) {
        if (nBitrate > row.nAbove) {
            return row.qp;
        }
    }
    return kQpLowest;
}

void encoder_command(std::uint32_t nCmd, void* pPrm, std::uint32_t nSize) {
    System_linkControl(LINK_ID_ENCODER, nCmd, pPrm, nSize, 1);
}

}  // namespace

void sys_encoder_set_bitrate(int nBitrate) {
    // The context is dereferenced without a check, so this must only run after start-up has made
    // it.
    SysContext& c = *sys_context();
    // The rate is recorded before any command goes out, and the results of the link controls are
    // not checked.
    c.nBitrate = nBitrate;
    std::printf("current syslink nBitrate[%d]\r\n", nBitrate);
    std::fflush(stdout);
    EncBitRatePrm rate;
    rate.nChId = 0;
    rate.nBitRate = static_cast<std::uint32_t>(nBitrate);
    encoder_command(ENC_CMD_SET_BITRATE, &rate, sizeof rate);
    const QpTriple t = qp_for_bitrate(nBitrate);
    EncQpPrm qp;
    qp.nChId = 0;
    qp.nQpMin = t.nQ1;
    qp.nQpMax = t.nQ2;
    qp.nQpInit = t.nQ3;
    encoder_command(ENC_CMD_SET_QP_I, &qp, sizeof qp);
    encoder_command(ENC_CMD_SET_QP_P, &qp, sizeof qp);
}

void sys_reset_encoder_rate() {
    EncRatePrm prm;
    prm.nChId = 0;
    prm.nFrameRate = 100;
    // The reset uses frame rate 100 and 5000 kbit/s, which is 5,000,000 bit/s. It leaves the
    // recorded nBitrate unchanged.
    prm.nBitRate = static_cast<std::uint32_t>(sys_encoder_bps(SYS_ENCODER_TOP_KBPS));
    encoder_command(ENC_CMD_RESET_RATE, &prm, sizeof prm);
}
