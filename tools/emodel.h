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

#endif  // VEX_TOOLS_EMODEL_H_
