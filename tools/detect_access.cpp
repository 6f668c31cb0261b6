#include "detect_access.h"

#include <cstdlib>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "detect/detect_client.h"
#include "detect/detect_interface.h"
#include "detect/detect_server.h"

uint16_t DetectServerBoundPort() {
  DetectServer* server = g_detect_server.load();
  if (server == nullptr || server->m_socket < 0) return 0;
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  if (getsockname(server->m_socket, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

uint32_t DetectServerEchoCount() {
  DetectServer* server = g_detect_server.load();
  if (server == nullptr) return 0;
  // The server thread counts with a plain increment; a whole aligned 32-bit
  // word is read, and a count one behind only delays a status line.
  return __atomic_load_n(&server->m_echo_count, __ATOMIC_RELAXED);
}

ClientProgress DetectClientProgress() {
  ClientProgress p;
  DetectClient* client = g_detect_client.load();
  if (client == nullptr) return p;
  DetectProgress pr = client->read_progress();
  p.known = pr.running;
  p.current_level = pr.current_level;
  p.elapsed_seconds = pr.elapsed_seconds;
  p.probes_sent = pr.probes_sent;
  return p;
}

void ApplyTestTimeScale() {
  const char* text = std::getenv("VEXCMPT_TEST_TIME_SCALE");
  if (text == nullptr) return;
  const long scale = std::strtol(text, nullptr, 10);
  if (scale < 2 || scale > 100) return;
  if (DetectClient* client = g_detect_client.load()) client->set_time_scale_for_test(static_cast<uint32_t>(scale));
  if (DetectServer* server = g_detect_server.load()) server->set_time_scale_for_test(static_cast<uint32_t>(scale));
}
