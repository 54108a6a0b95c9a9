// DeepSeek's balance query as api-docs.deepseek.com documents it, on loopback: GET /user/balance
// with "Authorization: Bearer <key>" and no body, answered with {"is_available": bool,
// "balance_infos": [{"currency", "total_balance", "granted_balance", "topped_up_balance"}]}, the
// amounts as strings; a key it does not know is refused with 401 in the chat API's error shape.

#include "authoring/chat_client.h"
#include "peers/loopback_peer.h"

#include <gtest/gtest.h>

namespace tellvane::authoring::chat {
namespace {

using testing::peers::HttpPeer;
using testing::peers::PeerRequest;
using testing::peers::PeerResponse;

constexpr const char* ACCOUNT_KEY = "sk-peer-balance";

PeerResponse answer(const PeerRequest& request, bool spent) {
  if (request.method != "GET" || request.target != "/user/balance" || !request.body.empty())
    return PeerResponse::json(404, Json{{"error", {{"message", "Not Found"}}}});
  if (request.header("authorization") != std::string("Bearer ") + ACCOUNT_KEY)
    return PeerResponse::json(
        401, Json{{"error",
                   {{"message", "Authentication Fails, Your api key: ****ance is invalid"},
                    {"type", "authentication_error"},
                    {"param", nullptr},
                    {"code", "invalid_request_error"}}}});
  return PeerResponse::json(200, Json{{"is_available", !spent},
                                      {"balance_infos",
                                       {{{"currency", "CNY"},
                                         {"total_balance", spent ? "0.00" : "110.00"},
                                         {"granted_balance", "10.00"},
                                         {"topped_up_balance", "100.00"}}}}});
}

TEST(DeepSeekBalancePeer, TheBalanceIsReadAsDocumented) {
  struct Case {
    const char* name;
    const char* key;
    bool spent;
    const char* base_suffix; // users paste the base address with or without a final slash
    int status;              // 0: an answer
    bool available;
    const char* total;
  } cases[] = {
      {"account_with_money", ACCOUNT_KEY, false, "", 0, true, "110.00"},
      {"base_with_slash", ACCOUNT_KEY, false, "/", 0, true, "110.00"},
      {"spent_account", ACCOUNT_KEY, true, "", 0, false, "0.00"},
      {"unknown_key", "sk-someone-else", false, "", 401, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpPeer peer([&](const PeerRequest& request) { return answer(request, c.spent); });
    ChatSettings settings;
    settings.api_key = c.key;
    settings.base_url = peer.base_url() + c.base_suffix;
    if (c.status != 0) {
      try {
        account_balance(settings, 5);
        ADD_FAILURE() << "no refusal";
      } catch (const ChatServiceError& e) {
        EXPECT_EQ(e.status(), c.status);
        EXPECT_NE(script_failure_message(e).find("DEEPSEEK_API_KEY"), std::string::npos);
      }
    } else {
      const AccountBalance balance = account_balance(settings, 5);
      EXPECT_EQ(balance.available, c.available);
      EXPECT_EQ(balance.total, c.total);
      EXPECT_EQ(balance.currency, "CNY");
    }
    EXPECT_TRUE(peer.faults().empty());
  }
}

} // namespace
} // namespace tellvane::authoring::chat
