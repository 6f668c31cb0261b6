#include "metrics_accept.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "platform/osad.h"

std::string MetricsBind::listen_text() const {
  return (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

namespace {

bool ParsePortText(const std::string& text, uint16_t* port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v > 65535) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

// Dotted quad with exactly four parts of 0 to 255; inet_addr would also
// take shorter and octal forms, which an operator never means here.
bool IsDottedQuad(const std::string& text) {
  int parts = 0;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = i;
    unsigned v = 0;
    while (j < text.size() && j - i < 4 && std::isdigit(static_cast<unsigned char>(text[j]))) {
      v = v * 10 + static_cast<unsigned>(text[j] - '0');
      ++j;
    }
    if (j == i || j - i > 3 || v > 255) return false;
    ++parts;
    if (j == text.size()) break;
    if (text[j] != '.') return false;
    i = j + 1;
  }
  return parts == 4;
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The q of one media range's parameters ("q=0.5"); 1 when none is given,
// 0 for a value that is no number in 0 to 1. Also reads "version=".
void ReadParams(const std::string& params, double* q, std::string* version) {
  *q = 1.0;
  size_t start = 0;
  while (start < params.size()) {
    size_t end = params.find(';', start);
    if (end == std::string::npos) end = params.size();
    const std::string p = Trim(params.substr(start, end - start));
    const size_t eq = p.find('=');
    if (eq != std::string::npos) {
      const std::string key = Lower(Trim(p.substr(0, eq)));
      const std::string value = Trim(p.substr(eq + 1));
      if (key == "q") {
        char* stop = nullptr;
        const double v = std::strtod(value.c_str(), &stop);
        *q = (stop == value.c_str() || *stop != '\0' || !(v >= 0.0 && v <= 1.0)) ? 0.0 : v;
      } else if (key == "version") {
        *version = value;
      }
    }
    start = end + 1;
  }
}

}  // namespace

bool ParseMetricsBind(const std::string& text, MetricsBind* out, std::string* error) {
  MetricsBind b;
  std::string port_text = text;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *error = "--metrics takes [ADDR:]PORT, an IPv6 address in brackets ([::1]:9464)";
      return false;
    }
    b.address = text.substr(1, close - 1);
    b.ipv6 = true;
    port_text = text.substr(close + 2);
    uint8_t a6[16];
    uint32_t scope = 0;
    // A zone ("%eth0") is left out: the listener takes none.
    if (b.address.find('%') != std::string::npos || OSAD_InetAddr6(b.address.c_str(), a6, &scope) != 0) {
      *error = "--metrics: '" + b.address + "' is no IPv6 address";
      return false;
    }
  } else {
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
      b.address = text.substr(0, colon);
      port_text = text.substr(colon + 1);
      if (b.address.find(':') != std::string::npos) {
        *error = "--metrics: write an IPv6 address in brackets ([::1]:9464)";
        return false;
      }
      if (!IsDottedQuad(b.address)) {
        *error = "--metrics: '" + b.address + "' is no numeric IPv4 address (names are not looked up)";
        return false;
      }
    }
  }
  if (!ParsePortText(port_text, &b.port)) {
    *error = "--metrics takes [ADDR:]PORT with a port of 0 to 65535";
    return false;
  }
  *out = b;
  return true;
}

bool AcceptWantsOpenMetrics(const char* accept) {
  if (accept == nullptr) return false;
  const std::string text = accept;
  double open_q = 0.0, text_q = 0.0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string range = text.substr(start, end - start);
    const size_t semi = range.find(';');
    const std::string type = Lower(Trim(range.substr(0, semi)));
    double q = 1.0;
    std::string version;
    if (semi != std::string::npos) ReadParams(range.substr(semi + 1), &q, &version);
    if (type == "application/openmetrics-text") {
      if (version.empty() || version == "1.0.0" || version == "0.0.1") open_q = q > open_q ? q : open_q;
    } else if (type == "text/plain" || type == "text/*" || type == "*/*") {
      text_q = q > text_q ? q : text_q;
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return open_q > 0.0 && open_q >= text_q;
}
