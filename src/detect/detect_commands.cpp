// Commands 11 to 18: the detection exports behind the JSON envelope.
#include <string>

#include "detect/detect_auth.h"
#include "detect/detect_interface.h"
#include "logging/cmpt_trace.h"
#include "service/cmpt_notify.h"
#include "service/cmpt_service.h"
#include "vex/vex_detect.h"

namespace {

// Where a client start sends: the server's address and port, and the
// client's own port. A missing or non-string address throws, as a failed
// conversion does.
struct ClientTarget {
  std::string ip;
  int32_t server_port;
  int32_t client_port;
};

ClientTarget ReadClientTarget(const Json::Value& param) {
  ClientTarget t;
  t.ip = param["str_server_ip"].asCString();
  t.server_port = param["server_port"].asInt();
  t.client_port = param["client_port"].asInt();
  return t;
}

// The optional "dscp" of a client start (0 to 63) becomes the class of
// that start; absent, the start marks nothing. A value the JSON library
// cannot convert to an integer throws, as the other members' conversions
// do. VEX_DETECT_INVALID_PARAM when it is out of range.
int32_t ReadClientDscp(const Json::Value& param) {
  if (!param.isObject() || !param.isMember("dscp")) return detect_set_next_client_dscp(DETECT_NO_DSCP);
  const int32_t dscp = param["dscp"].asInt();
  if (dscp < 0 || dscp > DETECT_MAX_DSCP) return VEX_DETECT_INVALID_PARAM;
  return detect_set_next_client_dscp(dscp);
}

// The optional "key_file" of commands 13, 14 and 17: the path of the
// deployment's key. A path, not the key: the request's text passes through
// the rings, the host's own logs and, on a failed conversion, standard
// output, where a secret has no business. Absent: no key (true, *key
// empty). False when the file cannot be read as a key (the trace says why,
// never what it holds).
bool ReadKeyFile(const Json::Value& param, std::string* key) {
  key->clear();
  if (!param.isObject() || !param.isMember("key_file")) return true;
  // A path is a text; a number or a boolean is of the wrong type.
  if (!param["key_file"].isString()) throw Json::LogicError("Type is not convertible to string");
  const std::string path = param["key_file"].asString();
  std::string why;
  if (detect_read_key_file(path.c_str(), key, &why)) return true;
  CMPT_TRACE(0, "detect_key_file", "key file %s: %s", path.c_str(), why.c_str());
  return false;
}

// A client start's key becomes the key of that start.
int32_t ReadClientKey(const Json::Value& param) {
  std::string key;
  if (!ReadKeyFile(param, &key)) {
    // Nothing of this start stays pending for the next one.
    detect_set_next_client_dscp(DETECT_NO_DSCP);
    return VEX_DETECT_INVALID_PARAM;
  }
  detect_set_next_client_key(key);
  return VEX_DETECT_OK;
}

// "stamp": true in commands 13 and 17 measures against a STAMP reflector at
// "server_port" instead of our server.
bool WantsStamp(const Json::Value& param) {
  return param.isObject() && param.isMember("stamp") && param["stamp"].asBool();
}

// The server's optional members; each one absent keeps the plain echo
// server's behaviour. A member of the wrong type throws, as a failed
// conversion does; a value out of range (or an "allow" text that is no list
// of networks) marks the options malformed, which the start answers with
// VEX_DETECT_INVALID_PARAM after the checks every start makes, so that a
// start before vex_detect_init answers 0 whatever it carries.
void ReadServerOptions(const Json::Value& param, DetectServerOptions* o) {
  if (param.isMember("max_clients")) o->max_clients = param["max_clients"].asUInt();
  if (param.isMember("source_pps")) o->source_pps = param["source_pps"].asUInt();
  if (param.isMember("max_pps")) o->max_pps = param["max_pps"].asUInt();
  if (param.isMember("threads")) o->threads = param["threads"].asUInt();
  if (param.isMember("dscp")) {
    o->dscp = param["dscp"].asInt();
    if (!detect_dscp_is_valid(o->dscp) || o->dscp == DETECT_NO_DSCP) o->malformed = true;
  }
  if (param.isMember("allow")) {
    // The JSON library would turn a number, a boolean or null into a text;
    // they are of the wrong type like an array is.
    const Json::Value& allow = param["allow"];
    if (!allow.isString()) throw Json::LogicError("Type is not convertible to string");
    if (!detect_parse_allow(allow.asString(), &o->allow)) o->malformed = true;
  }
  if (param.isMember("stamp_port")) {
    const uint32_t port = param["stamp_port"].asUInt();
    if (port > 65535) o->malformed = true;
    o->stamp_port = static_cast<int32_t>(port & 0xFFFFu);
  }
  if (!ReadKeyFile(param, &o->key)) o->malformed = true;
}

}  // namespace

void CmdDetectInit(vexCmptService& s, const Json::Value& req) {
  int32_t result = vex_detect_init(CmptDetectEventDispatch);
  CmptSetNotifyService(&s);
  s.PostBuiltRsp(result, req, nullptr);
}

void CmdDetectUninit(vexCmptService& s, const Json::Value& req) {
  s.PostBuiltRsp(vex_detect_uninit(), req, nullptr);
}

void CmdDetectStartClient(vexCmptService& s, const Json::Value& req) {
  ClientTarget t = ReadClientTarget(req["param"]);
  int32_t result = ReadClientDscp(req["param"]);
  if (result == VEX_DETECT_OK) result = ReadClientKey(req["param"]);
  if (result == VEX_DETECT_OK && WantsStamp(req["param"])) {
    result = detect_start_stamp_levels(t.ip.c_str(), t.server_port, t.client_port);
  } else if (result == VEX_DETECT_OK) {
    result = vex_detect_start_client(t.ip.c_str(), t.server_port, t.client_port);
  }
  s.PostBuiltRsp(result, req, nullptr);
}

void CmdDetectStartServer(vexCmptService& s, const Json::Value& req) {
  const Json::Value& param = req["param"];
  uint32_t server_port = param["server_port"].asUInt();
  DetectServerOptions options;
  ReadServerOptions(param, &options);
  s.PostBuiltRsp(detect_start_server_with(static_cast<int32_t>(server_port), options), req, nullptr);
}

void CmdDetectStopClient(vexCmptService& s, const Json::Value& req) {
  s.PostBuiltRsp(vex_detect_stop_client(), req, nullptr);
}

void CmdDetectStopServer(vexCmptService& s, const Json::Value& req) {
  s.PostBuiltRsp(vex_detect_stop_server(), req, nullptr);
}

void CmdDetectStartContinue(vexCmptService& s, const Json::Value& req) {
  const Json::Value& param = req["param"];
  ClientTarget t = ReadClientTarget(param);
  uint8_t level = static_cast<uint8_t>(param["level"].asInt() & 0xFF);
  int32_t pkt_len = param["pkt_len"].asInt();
  int32_t result = ReadClientDscp(param);
  if (result == VEX_DETECT_OK) result = ReadClientKey(param);
  if (result == VEX_DETECT_OK && WantsStamp(param)) {
    result = detect_start_stamp_continue(t.ip.c_str(), t.server_port, t.client_port, level,
                                         static_cast<uint32_t>(pkt_len));
  } else if (result == VEX_DETECT_OK) {
    result = vex_detect_start_client_continue(t.ip.c_str(), t.server_port, t.client_port, level,
                                              static_cast<uint32_t>(pkt_len));
  }
  s.PostBuiltRsp(result, req, nullptr);
}

void CmdDetectStopContinue(vexCmptService& s, const Json::Value& req) {
  s.PostBuiltRsp(vex_detect_stop_client_continue(), req, nullptr);
}
