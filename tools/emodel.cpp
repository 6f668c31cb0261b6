#include "emodel.h"

#include <algorithm>
#include <cmath>

#include "detect/detect_result.h"

namespace {

// Ie and Bpl from G.113 Appendix I (random loss).
const CodecImpairment kCodecs[] = {
    {"g711", "G.711 with packet loss concealment", 0, 25.1, 0},
    {"g711-noplc", "G.711 without packet loss concealment", 0, 4.3, 0},
    {"g729a", "G.729A with VAD", 11, 19.0, 15},
    {"g723.1", "G.723.1 at 6.3 kbit/s with VAD", 15, 16.1, 37.5},
};

}  // namespace

const CodecImpairment* FindCodec(const std::string& name) {
  for (const CodecImpairment& c : kCodecs) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

const CodecImpairment& DefaultCodec() { return kCodecs[0]; }

std::string CodecNames() {
  std::string out;
  for (const CodecImpairment& c : kCodecs) {
    if (!out.empty()) out += ", ";
    out += c.name;
  }
  return out;
}

double EModelR(double one_way_delay_ms, double jitter_ms, double loss_percent, const CodecImpairment& codec) {
  const double d = std::max(0.0, one_way_delay_ms) + 2 * std::max(0.0, jitter_ms);
  const double id = 0.024 * d + (d > 177.3 ? 0.11 * (d - 177.3) : 0.0);
  const double ppl = std::clamp(loss_percent, 0.0, 100.0);
  const double ie_eff = codec.ie + (95 - codec.ie) * ppl / (ppl + codec.bpl);
  return 93.2 - id - ie_eff;
}

double MosFromR(double r) {
  if (r <= 0) return 1.0;
  if (r >= 100) return 4.5;
  return 1 + 0.035 * r + r * (r - 60) * (100 - r) * 7e-6;
}

CallQuality EstimateCallQuality(double one_way_delay_ms, double jitter_ms, double send_loss_percent,
                                double recv_loss_percent, const CodecImpairment& codec) {
  // Each way carries its own speech; the call is as good as the worse one.
  const double loss = std::max(send_loss_percent, recv_loss_percent);
  const double rf = EModelR(one_way_delay_ms, jitter_ms, loss, codec);
  return CallQuality{rf, MosFromR(rf)};
}

namespace {

// G.107's default values of the inputs this tool does not measure.
constexpr double kSlr = 8, kRlr = 2, kStmr = 15, kLstr = 18, kDs = 3, kDr = 3, kTelr = 65, kWepl = 110;
constexpr double kNc = -70, kNfor = -64, kPs = 35, kPr = 35, kQdu = 1, kA = 0;

double Db(double x) { return std::pow(10.0, x / 10); }

// The basic signal-to-noise ratio Ro and the noise No it comes from.
double NoiseNo() {
  const double olr = kSlr + kRlr;
  const double nos = kPs - kSlr - kDs - 100 + 0.004 * std::pow(kPs - olr - kDs - 14, 2);
  const double pre = kPr + 10 * std::log10(1 + Db(10 - kLstr));
  const double nor = kRlr - 121 + pre + 0.008 * std::pow(pre - 35, 2);
  const double nfo = kNfor + kRlr;
  return 10 * std::log10(Db(kNc) + Db(nos) + Db(nor) + Db(nfo));
}

// The simultaneous impairments Is (loudness, sidetone, quantizing).
double SimultaneousIs(double ro, double no, double t) {
  const double olr = kSlr + kRlr;
  const double xolr = olr + 0.2 * (64 + no - kRlr);
  const double iolr = 20 * (std::pow(1 + std::pow(xolr / 8, 8), 1.0 / 8) - xolr / 8);
  const double stmro = -10 * std::log10(Db(-kStmr) + std::exp(-t / 4) * Db(-kTelr));
  const double ist = 12 * std::pow(1 + std::pow((stmro - 13) / 6, 8), 1.0 / 8) -
                     28 * std::pow(1 + std::pow((stmro + 1) / 19.4, 35), 1.0 / 35) -
                     13 * std::pow(1 + std::pow((stmro - 3) / 33, 13), 1.0 / 13) + 29;
  const double q = 37 - 15 * std::log10(kQdu);
  const double g = 1.07 + 0.258 * q + 0.0602 * q * q;
  const double y = (ro - 100) / 15 + 46 / 8.4 - g / 9;
  const double z = 46 / 30.0 - g / 40;
  const double iq = 15 * std::log10(1 + std::pow(10, y) + std::pow(10, z));
  return iolr + ist + iq;
}

// The delay impairments Id: talker echo (T), listener echo (Tr) and the
// absolute delay (Ta).
double DelayId(double ro, double no, double t, double tr, double ta) {
  const double terv = kTelr - 40 * std::log10((1 + t / 10) / (1 + t / 150)) + 6 * std::exp(-0.3 * t * t);
  const double roe = -1.5 * (no - kRlr);
  const double re = 80 + 2.5 * (terv - 14);
  const double idte = ((roe - re) / 2 + std::sqrt(std::pow(roe - re, 2) / 4 + 100) - 1) * (1 - std::exp(-t));
  const double rle = 10.5 * (kWepl + 7) * std::pow(tr + 1, -0.25);
  const double idle = (ro - rle) / 2 + std::sqrt(std::pow(ro - rle, 2) / 4 + 169);
  double idd = 0;
  if (ta > 100) {
    const double x = std::log10(ta / 100) / std::log10(2.0);
    idd = 25 * (std::pow(1 + std::pow(x, 6), 1.0 / 6) - 3 * std::pow(1 + std::pow(x / 3, 6), 1.0 / 6) + 2);
  }
  return idte + idle + idd;
}

}  // namespace

double EModelFullR(const EModelInput& in, const CodecImpairment& codec) {
  const double no = NoiseNo();
  const double ro = 15 - 1.5 * (kSlr + no);
  const double ta = std::max(0.0, in.ta_ms);
  const double is = SimultaneousIs(ro, no, ta);
  const double id = DelayId(ro, no, ta, 2 * ta, ta);
  const double ppl = std::clamp(in.ppl_pct, 0.0, 100.0);
  const double burst = std::max(1e-9, in.burst_ratio);
  // Above 1, BurstR lets the term grow past 95 (no speech at all) for
  // heavy bursty loss; it is held there, which changes no MOS (R is below
  // 0 either way) but keeps R a number one can read.
  const double ie_eff = std::min(95.0, codec.ie + (95 - codec.ie) * ppl / (ppl / burst + codec.bpl));
  return ro - is - id - ie_eff + kA;
}

FullCallQuality EstimateFullCallQuality(const CallInputs& in, const CodecImpairment& codec) {
  // Mouth to ear: the path, the jitter buffer and the codec's framing.
  const double ta = in.delay_ms + DETECT_JITTER_BUFFER_MS + codec.frame_ms;
  const EModelInput out{ta, in.loss_out_pct, in.burst_out};
  const EModelInput back{ta, in.loss_back_pct, in.burst_back};
  const double r_out = EModelFullR(out, codec);
  const double r_back = EModelFullR(back, codec);
  const EModelInput& worse = r_out <= r_back ? out : back;
  FullCallQuality q;
  q.r = std::min(r_out, r_back);
  q.mos = MosFromR(q.r);
  q.ppl_pct = worse.ppl_pct;
  q.burst_ratio = worse.burst_ratio;
  return q;
}
