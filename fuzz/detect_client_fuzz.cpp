// Arbitrary datagrams into the client's handling of an echo, followed by an
// evaluation of the table it wrote into (the library's and the host's).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "detect/detect_client.h"
#include "detect/detect_pkt.h"
#include "detect/detect_test_access.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DetectClient* client = [] {
    DetectClient* c = new DetectClient(nullptr);
    // A level's worth of probes sent, so that echoes and history records
    // find records to update.
    uint32_t now = c->get_runtime_win();
    for (uint32_t seq = 0; seq < 600; ++seq) {
      DetectClient::save_send_pkt_time(DetectTestAccess::records(*c), seq, now - seq);
      DetectClient::save_send_pkt_time(DetectTestAccess::backup_records(*c), seq, now - seq);
    }
    DetectClient::save_send_pkt_time(DetectTestAccess::records(*c), 54999, 5);
    return c;
  }();
  if (size > 0) DetectTestAccess::set_recv_level(*client, static_cast<uint8_t>(data[size - 1] % 7));
  DetectTestAccess::process_recv_pkt(*client, data, size);
  if (size > 2 && data[size - 2] == 0x5A) {
    QosStat r;
    std::memset(&r, 0, sizeof(r));
    DetectClient::qos_stat_level(r, DetectTestAccess::records(*client), 543);
    DetectClient::qos_stat_level(r, DetectTestAccess::backup_records(*client), size * 97);
    // And the host's record of the same tables, with what the echoes'
    // histories and duplicates left beside them.
    static DetectEvalScratch* scratch = new DetectEvalScratch;
    DetectResult rec{};
    DetectClient::evaluate_result(rec, DetectTestAccess::table_view(*client, false), 543, *scratch);
    DetectClient::evaluate_result(rec, DetectTestAccess::table_view(*client, true), size * 97, *scratch);
  }
  return 0;
}
