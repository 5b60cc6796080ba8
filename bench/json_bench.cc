// JsonDocument beside RapidJSON and nlohmann::json on the bridge's own work: an OPQ
// group-message event and a 500-member "GetGroupMemberLists" reply; parse, parse and read
// ten fields, build and serialize. JsonDocument gets code page 936 text (what the bridge
// hands it), the other two the same documents in UTF-8 (their native form).
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json/document.h"
#include "json/text_templates.h"

namespace {

const char kEventUtf8[] =
    R"({"CurrentQQ":10000,"CurrentPacket":{"EventName":"ON_EVENT_GROUP_NEW_MSG","EventData":)"
    R"({"MsgHead":{"FromUin":20002,"ToUin":10000,"FromType":2,"SenderUin":30003,)"
    R"("SenderNick":"alice","MsgType":82,"C2cCmd":0,"MsgSeq":1234,"MsgTime":1700000000,)"
    R"("MsgRandom":42,"MsgUid":7300000000000000001,"GroupInfo":{"GroupCard":"alice-card",)"
    R"("GroupCode":20002,"GroupInfoSeq":1,"GroupLevel":0,"GroupRank":0,"GroupType":0,)"
    R"("GroupName":"测试群"}},"MsgBody":{"SubMsgType":0,"Content":"你好 hello world )"
    R"(这是一条测试消息","AtUinLists":null,"Images":null}}}})";

std::string utf8ToLocal(const std::string& utf8) {
  iconv_t cd = iconv_open("CP936", "UTF-8");
  std::string out(utf8.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  char* outPtr = out.data();
  size_t inLeft = utf8.size(), outLeft = out.size();
  iconv(cd, &in, &inLeft, &outPtr, &outLeft);
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}

std::string memberListUtf8() {
  std::string text = R"({"CgiBaseResponse":{"Ret":0,"ErrMsg":""},"ResponseData":{"MemberLists":[)";
  for (int i = 0; i < 500; ++i) {
    if (i != 0) text += ",";
    text += R"({"Uin":)" + std::to_string(1000000 + i * 7919) + R"(,"Nick":")" +
            (i % 3 == 0 ? "成员" : "member") + std::to_string(i) + R"(","MemberFlag":)" +
            std::to_string(i % 4) + R"(,"JoinTime":)" + std::to_string(1600000000 + i * 3600) +
            R"(,"LastSpeakTime":)" + std::to_string(1700000000 + i * 60) + R"(,"Level":)" +
            std::to_string(i % 100) + R"(,"Uid":"u_)" + std::to_string(0xABCDEF00ull + i) +
            R"(AbCdEfGhIjKlMn"})";
  }
  text += R"(],"LastBuffer":"next-page-token","Count":500}})";
  return text;
}

struct Inputs {
  std::string eventUtf8 = kEventUtf8;
  std::string eventLocal = utf8ToLocal(eventUtf8);
  std::string listUtf8 = memberListUtf8();
  std::string listLocal = utf8ToLocal(listUtf8);
};

const Inputs& inputs() {
  static const Inputs instance;
  return instance;
}

// ---- parse ---------------------------------------------------------------------------

void BM_ParseEvent_JsonDocument(benchmark::State& state) {
  const std::string& text = inputs().eventLocal;
  for (auto _ : state) {
    bridge::JsonDocument doc;
    benchmark::DoNotOptimize(doc.parse(text));
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}

void BM_ParseEvent_RapidJson(benchmark::State& state) {
  const std::string& text = inputs().eventUtf8;
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    benchmark::DoNotOptimize(doc.HasParseError());
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}

void BM_ParseEvent_Nlohmann(benchmark::State& state) {
  const std::string& text = inputs().eventUtf8;
  for (auto _ : state) {
    nlohmann::json doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(doc.size());
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}

void BM_ParseList_JsonDocument(benchmark::State& state) {
  const std::string& text = inputs().listLocal;
  for (auto _ : state) {
    bridge::JsonDocument doc;
    benchmark::DoNotOptimize(doc.parse(text));
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}

void BM_ParseList_RapidJson(benchmark::State& state) {
  const std::string& text = inputs().listUtf8;
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    benchmark::DoNotOptimize(doc.HasParseError());
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}

void BM_ParseList_Nlohmann(benchmark::State& state) {
  const std::string& text = inputs().listUtf8;
  for (auto _ : state) {
    nlohmann::json doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(doc.size());
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}

// ---- a peer's UTF-8 as the event path reads it (kPeerJson) --------------------------------
// The local text first and its parse, against the parse straight from the UTF-8; the same
// document comes out of both.

void peerLocal(benchmark::State& state, const std::string& utf8) {
  for (auto _ : state) {
    bridge::JsonDocument doc;
    benchmark::DoNotOptimize(doc.parse(bridge::utf8JsonToLocal(utf8), bridge::kPeerJson));
  }
  state.SetBytesProcessed(state.iterations() * utf8.size());
}

void peerUtf8(benchmark::State& state, const std::string& utf8) {
  for (auto _ : state) {
    bridge::JsonDocument doc;
    benchmark::DoNotOptimize(doc.parseUtf8(utf8, bridge::kPeerJson));
  }
  state.SetBytesProcessed(state.iterations() * utf8.size());
}

void BM_PeerEvent_JsonDocumentViaLocal(benchmark::State& state) {
  peerLocal(state, inputs().eventUtf8);
}
void BM_PeerEvent_JsonDocumentUtf8(benchmark::State& state) { peerUtf8(state, inputs().eventUtf8); }
void BM_PeerList_JsonDocumentViaLocal(benchmark::State& state) {
  peerLocal(state, inputs().listUtf8);
}
void BM_PeerList_JsonDocumentUtf8(benchmark::State& state) { peerUtf8(state, inputs().listUtf8); }

// ---- parse and read ten fields ---------------------------------------------------------

void BM_ReadEvent_JsonDocument(benchmark::State& state) {
  const std::string& text = inputs().eventLocal;
  for (auto _ : state) {
    bridge::JsonDocument doc;
    doc.parse(text);
    benchmark::DoNotOptimize(doc.getInt64("CurrentQQ"));
    benchmark::DoNotOptimize(doc.getText("CurrentPacket.EventName"));
    benchmark::DoNotOptimize(doc.getInt64("CurrentPacket.EventData.MsgHead.FromUin"));
    benchmark::DoNotOptimize(doc.getInt64("CurrentPacket.EventData.MsgHead.ToUin"));
    benchmark::DoNotOptimize(doc.getInt("CurrentPacket.EventData.MsgHead.FromType"));
    benchmark::DoNotOptimize(doc.getInt64("CurrentPacket.EventData.MsgHead.SenderUin"));
    benchmark::DoNotOptimize(doc.getText("CurrentPacket.EventData.MsgHead.SenderNick"));
    benchmark::DoNotOptimize(doc.getInt64("CurrentPacket.EventData.MsgHead.MsgSeq"));
    benchmark::DoNotOptimize(doc.getText("CurrentPacket.EventData.MsgHead.GroupInfo.GroupName"));
    benchmark::DoNotOptimize(doc.getText("CurrentPacket.EventData.MsgBody.Content"));
  }
}

void BM_ReadEvent_RapidJson(benchmark::State& state) {
  const std::string& text = inputs().eventUtf8;
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    const auto& packet = doc["CurrentPacket"];
    const auto& head = packet["EventData"]["MsgHead"];
    benchmark::DoNotOptimize(doc["CurrentQQ"].GetInt64());
    benchmark::DoNotOptimize(std::string(packet["EventName"].GetString()));
    benchmark::DoNotOptimize(doc["CurrentPacket"]["EventData"]["MsgHead"]["FromUin"].GetInt64());
    benchmark::DoNotOptimize(doc["CurrentPacket"]["EventData"]["MsgHead"]["ToUin"].GetInt64());
    benchmark::DoNotOptimize(head["FromType"].GetInt());
    benchmark::DoNotOptimize(head["SenderUin"].GetInt64());
    benchmark::DoNotOptimize(std::string(head["SenderNick"].GetString()));
    benchmark::DoNotOptimize(head["MsgSeq"].GetInt64());
    benchmark::DoNotOptimize(std::string(head["GroupInfo"]["GroupName"].GetString()));
    benchmark::DoNotOptimize(
        std::string(doc["CurrentPacket"]["EventData"]["MsgBody"]["Content"].GetString()));
  }
}

void BM_ReadEvent_Nlohmann(benchmark::State& state) {
  const std::string& text = inputs().eventUtf8;
  for (auto _ : state) {
    nlohmann::json doc = nlohmann::json::parse(text);
    const auto& packet = doc["CurrentPacket"];
    const auto& head = packet["EventData"]["MsgHead"];
    benchmark::DoNotOptimize(doc["CurrentQQ"].get<int64_t>());
    benchmark::DoNotOptimize(packet["EventName"].get<std::string>());
    benchmark::DoNotOptimize(
        doc["CurrentPacket"]["EventData"]["MsgHead"]["FromUin"].get<int64_t>());
    benchmark::DoNotOptimize(doc["CurrentPacket"]["EventData"]["MsgHead"]["ToUin"].get<int64_t>());
    benchmark::DoNotOptimize(head["FromType"].get<int>());
    benchmark::DoNotOptimize(head["SenderUin"].get<int64_t>());
    benchmark::DoNotOptimize(head["SenderNick"].get<std::string>());
    benchmark::DoNotOptimize(head["MsgSeq"].get<int64_t>());
    benchmark::DoNotOptimize(head["GroupInfo"]["GroupName"].get<std::string>());
    benchmark::DoNotOptimize(
        doc["CurrentPacket"]["EventData"]["MsgBody"]["Content"].get<std::string>());
  }
}

const int kReadMembers[] = {0, 250, 499};

void BM_ReadList_JsonDocument(benchmark::State& state) {
  const std::string& text = inputs().listLocal;
  const std::string prefixes[] = {"ResponseData.MemberLists[0].", "ResponseData.MemberLists[250].",
                                  "ResponseData.MemberLists[499]."};
  for (auto _ : state) {
    bridge::JsonDocument doc;
    doc.parse(text);
    benchmark::DoNotOptimize(doc.getText("ResponseData.LastBuffer"));
    for (const std::string& prefix : prefixes) {
      benchmark::DoNotOptimize(doc.getInt64(prefix + "Uin"));
      benchmark::DoNotOptimize(doc.getText(prefix + "Nick"));
      benchmark::DoNotOptimize(doc.getInt(prefix + "Level"));
    }
  }
}

void BM_ReadList_RapidJson(benchmark::State& state) {
  const std::string& text = inputs().listUtf8;
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    benchmark::DoNotOptimize(std::string(doc["ResponseData"]["LastBuffer"].GetString()));
    for (int index : kReadMembers) {
      const auto& member = doc["ResponseData"]["MemberLists"][index];
      benchmark::DoNotOptimize(member["Uin"].GetInt64());
      benchmark::DoNotOptimize(std::string(member["Nick"].GetString()));
      benchmark::DoNotOptimize(member["Level"].GetInt());
    }
  }
}

void BM_ReadList_Nlohmann(benchmark::State& state) {
  const std::string& text = inputs().listUtf8;
  for (auto _ : state) {
    nlohmann::json doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(doc["ResponseData"]["LastBuffer"].get<std::string>());
    for (int index : kReadMembers) {
      const auto& member = doc["ResponseData"]["MemberLists"][index];
      benchmark::DoNotOptimize(member["Uin"].get<int64_t>());
      benchmark::DoNotOptimize(member["Nick"].get<std::string>());
      benchmark::DoNotOptimize(member["Level"].get<int>());
    }
  }
}

// ---- build a 12-member object and serialize -------------------------------------------
// The event case builds the OneBot message event; the list case the get_group_member_list
// reply: 500 such 12-member objects put into "data" one by one, as the bridge does.

struct Member {
  int64_t uin;
  std::string nickLocal, nickUtf8;
  int64_t joinTime, lastSpeakTime;
  int level;
};

const std::vector<Member>& members() {
  static const std::vector<Member> list = [] {
    std::vector<Member> out;
    for (int i = 0; i < 500; ++i) {
      std::string nick = (i % 3 == 0 ? "成员" : "member") + std::to_string(i);
      out.push_back({1000000 + i * 7919, utf8ToLocal(nick), nick, 1600000000 + i * 3600,
                     1700000000 + i * 60, i % 100});
    }
    return out;
  }();
  return list;
}

void buildEvent(bridge::JsonDocument& doc, const std::string& content) {
  doc.load();
  doc.setText("post_type", "message");
  doc.setText("message_type", "group");
  doc.setInt64("time", 1700000000);
  doc.setInt64("self_id", 10000);
  doc.setText("sub_type", "normal");
  doc.setInt64("message_id", 1234);
  doc.setInt64("group_id", 20002);
  doc.setInt64("user_id", 30003);
  doc.setText("message", content);
  doc.setText("raw_message", content);
  doc.setInt("font", 0);
  doc.setText("anonymous", "");
}

void BM_BuildEvent_JsonDocument(benchmark::State& state) {
  bridge::JsonDocument source;
  source.parse(inputs().eventLocal);
  const std::string content = source.getText("CurrentPacket.EventData.MsgBody.Content");
  for (auto _ : state) {
    bridge::JsonDocument doc;
    buildEvent(doc, content);
    benchmark::DoNotOptimize(doc.toText());
  }
}

template <class Writer, class Value, class Allocator>
void rapidEvent(Value& doc, Allocator& a, const std::string& content) {
  doc.SetObject();
  doc.AddMember("post_type", "message", a);
  doc.AddMember("message_type", "group", a);
  doc.AddMember("time", int64_t{1700000000}, a);
  doc.AddMember("self_id", int64_t{10000}, a);
  doc.AddMember("sub_type", "normal", a);
  doc.AddMember("message_id", int64_t{1234}, a);
  doc.AddMember("group_id", int64_t{20002}, a);
  doc.AddMember("user_id", int64_t{30003}, a);
  doc.AddMember("message", rapidjson::Value(content.c_str(), content.size(), a), a);
  doc.AddMember("raw_message", rapidjson::Value(content.c_str(), content.size(), a), a);
  doc.AddMember("font", 0, a);
  doc.AddMember("anonymous", "", a);
}

void BM_BuildEvent_RapidJson(benchmark::State& state) {
  const std::string content = "你好 hello world 这是一条测试消息";
  for (auto _ : state) {
    rapidjson::Document doc;
    rapidEvent<void>(doc, doc.GetAllocator(), content);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    benchmark::DoNotOptimize(std::string(buffer.GetString(), buffer.GetSize()));
  }
}

nlohmann::json nlohmannEvent(const std::string& content) {
  nlohmann::json doc;
  doc["post_type"] = "message";
  doc["message_type"] = "group";
  doc["time"] = 1700000000;
  doc["self_id"] = 10000;
  doc["sub_type"] = "normal";
  doc["message_id"] = 1234;
  doc["group_id"] = 20002;
  doc["user_id"] = 30003;
  doc["message"] = content;
  doc["raw_message"] = content;
  doc["font"] = 0;
  doc["anonymous"] = "";
  return doc;
}

void BM_BuildEvent_Nlohmann(benchmark::State& state) {
  const std::string content = "你好 hello world 这是一条测试消息";
  for (auto _ : state) {
    nlohmann::json doc = nlohmannEvent(content);
    benchmark::DoNotOptimize(doc.dump());
  }
}

void BM_BuildList_JsonDocument(benchmark::State& state) {
  const auto& list = members();
  for (auto _ : state) {
    bridge::JsonDocument reply;
    reply.load();
    reply.setText("status", "ok");
    reply.setInt("retcode", 0);
    bridge::JsonDocument member;
    for (size_t i = 0; i < list.size(); ++i) {
      const Member& m = list[i];
      member.load();
      member.setInt64("group_id", 20002);
      member.setInt64("user_id", m.uin);
      member.setText("nickname", m.nickLocal);
      member.setText("card", m.nickLocal);
      member.setText("sex", "unknown");
      member.setInt("age", 0);
      member.setText("area", "");
      member.setInt64("join_time", m.joinTime);
      member.setInt64("last_sent_time", m.lastSpeakTime);
      member.setText("level", std::to_string(m.level));
      member.setText("role", "member");
      member.setText("title", "");
      reply.setElement("data", static_cast<int>(i), member);
    }
    benchmark::DoNotOptimize(reply.toText());
  }
}

void BM_BuildList_RapidJson(benchmark::State& state) {
  const auto& list = members();
  for (auto _ : state) {
    rapidjson::Document reply;
    auto& a = reply.GetAllocator();
    reply.SetObject();
    reply.AddMember("status", "ok", a);
    reply.AddMember("retcode", 0, a);
    rapidjson::Value data(rapidjson::kArrayType);
    for (const Member& m : list) {
      rapidjson::Value member(rapidjson::kObjectType);
      std::string level = std::to_string(m.level);
      member.AddMember("group_id", int64_t{20002}, a);
      member.AddMember("user_id", m.uin, a);
      member.AddMember("nickname", rapidjson::Value(m.nickUtf8.c_str(), m.nickUtf8.size(), a), a);
      member.AddMember("card", rapidjson::Value(m.nickUtf8.c_str(), m.nickUtf8.size(), a), a);
      member.AddMember("sex", "unknown", a);
      member.AddMember("age", 0, a);
      member.AddMember("area", "", a);
      member.AddMember("join_time", m.joinTime, a);
      member.AddMember("last_sent_time", m.lastSpeakTime, a);
      member.AddMember("level", rapidjson::Value(level.c_str(), level.size(), a), a);
      member.AddMember("role", "member", a);
      member.AddMember("title", "", a);
      data.PushBack(member, a);
    }
    reply.AddMember("data", data, a);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    reply.Accept(writer);
    benchmark::DoNotOptimize(std::string(buffer.GetString(), buffer.GetSize()));
  }
}

void BM_BuildList_Nlohmann(benchmark::State& state) {
  const auto& list = members();
  for (auto _ : state) {
    nlohmann::json reply;
    reply["status"] = "ok";
    reply["retcode"] = 0;
    nlohmann::json& data = reply["data"];
    for (const Member& m : list) {
      nlohmann::json member;
      member["group_id"] = 20002;
      member["user_id"] = m.uin;
      member["nickname"] = m.nickUtf8;
      member["card"] = m.nickUtf8;
      member["sex"] = "unknown";
      member["age"] = 0;
      member["area"] = "";
      member["join_time"] = m.joinTime;
      member["last_sent_time"] = m.lastSpeakTime;
      member["level"] = std::to_string(m.level);
      member["role"] = "member";
      member["title"] = "";
      data.push_back(std::move(member));
    }
    benchmark::DoNotOptimize(reply.dump());
  }
}

BENCHMARK(BM_ParseEvent_JsonDocument);
BENCHMARK(BM_ParseEvent_RapidJson);
BENCHMARK(BM_ParseEvent_Nlohmann);
BENCHMARK(BM_ParseList_JsonDocument);
BENCHMARK(BM_ParseList_RapidJson);
BENCHMARK(BM_ParseList_Nlohmann);
BENCHMARK(BM_PeerEvent_JsonDocumentViaLocal);
BENCHMARK(BM_PeerEvent_JsonDocumentUtf8);
BENCHMARK(BM_PeerList_JsonDocumentViaLocal);
BENCHMARK(BM_PeerList_JsonDocumentUtf8);
BENCHMARK(BM_ReadEvent_JsonDocument);
BENCHMARK(BM_ReadEvent_RapidJson);
BENCHMARK(BM_ReadEvent_Nlohmann);
BENCHMARK(BM_ReadList_JsonDocument);
BENCHMARK(BM_ReadList_RapidJson);
BENCHMARK(BM_ReadList_Nlohmann);
BENCHMARK(BM_BuildEvent_JsonDocument);
BENCHMARK(BM_BuildEvent_RapidJson);
BENCHMARK(BM_BuildEvent_Nlohmann);
BENCHMARK(BM_BuildList_JsonDocument);
BENCHMARK(BM_BuildList_RapidJson);
BENCHMARK(BM_BuildList_Nlohmann);

}  // namespace

BENCHMARK_MAIN();
