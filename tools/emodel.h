// An estimate of call quality from a detection result: the E-model of ITU-T
// G.107 in its widely used simplified form, with the equipment impairment
// values of ITU-T G.113 Appendix I.
#ifndef VEX_TOOLS_EMODEL_H_
#define VEX_TOOLS_EMODEL_H_

#include <string>

struct CodecImpairment {
  const char* name;
  const char* label;
  double ie;   // equipment impairment with no loss
  double bpl;  // robustness against random packet loss
  double frame_ms;  // what the codec's framing and lookahead add to the delay
};

// The codecs --codec knows; the first is the default (G.711 with packet
// loss concealment).
const CodecImpairment* FindCodec(const std::string& name);
const CodecImpairment& DefaultCodec();
// The names --codec takes, separated by ", ".
std::string CodecNames();

struct CallQuality {
  double r;
  double mos;
};

// R = 93.2 - Id - Ie,eff, with Id from the one-way delay plus a jitter
// buffer of twice the jitter (ms), Ie,eff from the loss in percent (0 to 100).
double EModelR(double one_way_delay_ms, double jitter_ms, double loss_percent, const CodecImpairment& codec);
// G.107's mapping of R to the mean opinion score (1 to 4.5).
double MosFromR(double r);
// Both, for the worse of the two directions' loss.
CallQuality EstimateCallQuality(double one_way_delay_ms, double jitter_ms, double send_loss_percent,
                                double recv_loss_percent, const CodecImpairment& codec);

// The full E-model of ITU-T G.107 (06/2015) for one direction of a call,
// every input other than these at its default value (send and receive
// loudness 8 and 2 dB, sidetone 15 dB, room noise 35 dB(A), circuit
// noise -70 dBm0p, talker echo loss 65 dB, weighted echo path loss
// 110 dB, no quantizing distortion beyond the codec's, advantage 0), with
// the talker echo and round-trip delays taken as Ta and 2 Ta.
struct EModelInput {
  double ta_ms = 0;        // mean one-way (mouth to ear) delay
  double ppl_pct = 0;      // packet loss probability, 0 to 100
  double burst_ratio = 1;  // BurstR; 1 for random loss
};
double EModelFullR(const EModelInput& in, const CodecImpairment& codec);

// What the estimate takes that the measurement cannot see, as P.564 asks
// a result to say.
const char* const kEModelAssumed[] = {
    "G.107 defaults for loudness, sidetone, noise and echo (TELR 65 dB, WEPL 110 dB)",
    "mouth-to-ear delay = half the round trip + the jitter buffer (clocks not synchronised)",
    "fixed jitter buffer of 60 ms; probes later than it are lost",
    "probes stand for voice packets: their loss and delay are the call's",
    "the worse direction decides",
};

// A call's quality from the exact figures of a result: each direction's
// loss (lost, late and unknown probes), its BurstR, and the delay.
struct CallInputs {
  double delay_ms = 0;  // one-way, half the round trip
  double loss_out_pct = 0, loss_back_pct = 0;
  double burst_out = 1, burst_back = 1;
};
struct FullCallQuality {
  double r = 0, mos = 0;
  double ppl_pct = 0, burst_ratio = 1;  // of the worse direction
};
FullCallQuality EstimateFullCallQuality(const CallInputs& in, const CodecImpairment& codec);

#endif  // VEX_TOOLS_EMODEL_H_
