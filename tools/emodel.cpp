#include "emodel.h"

#include <algorithm>

namespace {

// Ie and Bpl from G.113 Appendix I (random loss).
const CodecImpairment kCodecs[] = {
    {"g711", "G.711 with packet loss concealment", 0, 25.1},
    {"g711-noplc", "G.711 without packet loss concealment", 0, 4.3},
    {"g729a", "G.729A with VAD", 11, 19.0},
    {"g723.1", "G.723.1 at 6.3 kbit/s with VAD", 15, 16.1},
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
