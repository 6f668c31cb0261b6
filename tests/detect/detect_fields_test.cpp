// The result figures as the notification and the result traces spell them:
// whole texts, so that a change of the figure list that alters a byte of
// either shows here.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "detect/detect_fields.h"
#include "qos_stat_test_util.h"
#include "service/cmpt_notify.h"
#include "service/cmpt_service.h"
#include "service/service_test_access.h"
#include "vex/vex_detect.h"

namespace {

// Each field its own value: 100 + its index, and one negative.
QosStat DistinctStat() {
  QosStat s = DistinctQosStat(100);
  s.avg_jitter = -3;
  return s;
}

TEST(DetectFieldsTest, ResultNotificationText) {
  vexCmptService service;
  CmptSetNotifyService(&service);
  const QosStat s = DistinctStat();
  CmptDetectEventDispatch(2, 6, 6, &s);
  char* text = nullptr;
  ASSERT_TRUE(ServiceTestAccess::Queue(service).PopOut(&text));
  const std::string got = text;
  std::free(text);
  CmptClearNotifyService(&service);
  EXPECT_EQ(got,
            "{\n\t\"description\" : \"CMPT_DETECT_E_EVT_RESULT\",\n\t\"notify\" : 77826,\n\t\"param\" : \n\t{\n"
            "\t\t\"avg_delay_time\" : 100,\n\t\t\"avg_jitter_time\" : -3,\n\t\t\"avg_recv_loss_rate\" : 103,\n"
            "\t\t\"avg_send_loss_rate\" : 102,\n\t\t\"current_level\" : 6,\n\t\t\"max_delay_time\" : 104,\n"
            "\t\t\"max_jitter_time\" : 105,\n\t\t\"max_recv_cont_loss_pkts\" : 111,\n"
            "\t\t\"max_recv_loss_rate\" : 107,\n"
            "\t\t\"max_send_cont_loss_pkts\" : 110,\n\t\t\"max_send_loss_rate\" : 106,\n\t\t\"total_level\" : 6,\n"
            "\t\t\"total_recv_pkt_loss_seconds\" : 115,\n\t\t\"total_send_pkt_loss_seconds\" : 114\n\t}\n}\n");
}

TEST(DetectFieldsTest, ResultTraceLines) {
  const QosStat s = DistinctStat();
  const std::string figures =
      ", avg_delay:100, max_delay:104, avg_jitter:-3, max_jitter:105, avg_s_loss_rate:102, max_s_loss_rate:106, "
      "avg_r_loss_rate:103, max_r_loss_rate:107, max_s_cont_loss_num:110, max_r_cont_loss_num:111";
  const std::string totals = ", ttl_loss_s_seconds:114, ttl_loss_r_seconds:115";
  struct Row {
    size_t cap;
    const char* prefix;
    bool with_totals;
    std::string expect;  // after "start"
  };
  const Row rows[] = {
      {600, "", true, "level:5" + figures + totals},
      {600, "\r\n", false, "\r\nlevel:5" + figures},
      // A line that does not fit is left out, and the text before it stays.
      {5 + 7 + figures.size() + totals.size(), "", true, ""},
      {5 + 7 + figures.size() + totals.size() + 1, "", true, "level:5" + figures + totals},
  };
  for (const Row& row : rows) {
    std::string buf(row.cap, 'x');
    std::memcpy(&buf[0], "start", 6);
    DetectAppendResultTrace(&buf[0], row.cap, row.prefix, 5, s, row.with_totals);
    EXPECT_EQ(std::string(buf.c_str()), "start" + row.expect) << row.cap;
  }
}

// Every figure has all its names, and each name is used once.
TEST(DetectFieldsTest, EveryFigureIsNamedOnce) {
  for (size_t i = 0; i < kQosFieldCount; ++i) {
    for (size_t j = i + 1; j < kQosFieldCount; ++j) {
      EXPECT_NE(kQosFields[i].field, kQosFields[j].field) << i << " " << j;
      EXPECT_STRNE(kQosFields[i].notify_member, kQosFields[j].notify_member);
      EXPECT_STRNE(kQosFields[i].trace_label, kQosFields[j].trace_label);
      EXPECT_STRNE(kQosFields[i].column, kQosFields[j].column);
      EXPECT_STRNE(kQosFields[i].host_member, kQosFields[j].host_member);
    }
  }
}

}  // namespace
