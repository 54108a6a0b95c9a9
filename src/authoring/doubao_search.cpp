/*
 * Sends one query to the Doubao search endpoint as a JSON POST, checks the reply layer by layer,
 * and turns each object in WebResults into a SearchReference. Each failure gets an ErrorKind.
 * Timeouts, connection failures, malformed replies, 429 and 5xx are transient. Other refusals are
 * business errors, and an empty query is invalid. Every message passes through without_key before
 * it is thrown. check_doubao_search_key goes through the same search_result as a real search, so a
 * key check applies the same checks.
 */
#include "authoring/doubao_search.h"

#include "authoring/reference_text.h"
#include "storage/config.h"
#include "storage/endpoints.h"
#include "support/http_client.h"
#include "support/text.h"

#include <algorithm>
#include <fmt/format.h>

namespace tellvane::authoring {

namespace {

// Applies to doubao_search only; the key check takes its timeout from the caller.
constexpr double TIMEOUT_SECONDS = 60.0;
// The query is cut to this many code points after stripping.
constexpr std::size_t MAX_QUERY_CHARS = 100;

// A member as text: strings as they are, numbers written out, anything else empty.
std::string text_of(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  // Example: 12 becomes "12" and true becomes "true".
  if (it->is_number() || it->is_boolean()) return it->dump();
  return {};
}

// Every candidate is built before the call, so all lookups run even when the first one wins. An
// empty list gives an empty string.
std::string first_of(std::initializer_list<std::string> candidates) {
  for (const auto& candidate : candidates)
    if (!candidate.empty()) return candidate;
  return {};
}

// Services echo what they were sent, the key included, in some refusals ("invalid key sk-…").
std::string without_key(const std::string& message, const std::string& key) {
  return text::replace_all(message, key, "***");
}

// Being [[noreturn]] is what lets the switch cases in post end without a break and the function
// end without a return.
[[noreturn]] void fail(ErrorKind kind, const std::string& message, const std::string& key) {
  throw DoubaoSearchError(kind, without_key(message, key));
}

http::Response post(const Json& body, const std::string& key, double timeout_seconds) {
  http::Request request;
  request.method = "POST";
  request.url = endpoints::doubao_search_url();
  request.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
  // Compact output, with no indentation.
  request.body = json_file::dump(body, -1);
  request.timeout_seconds = timeout_seconds;
  // The connect timeout is capped by the overall timeout but otherwise keeps the Request default.
  request.connect_timeout_seconds = std::min(timeout_seconds, request.connect_timeout_seconds);
  try {
    return http::perform(request);
  } catch (const http::TransportError& e) {
    switch (e.failure()) {
    case http::TransportFailure::timeout:
      fail(ErrorKind::transient,
           fmt::format("请求超时（{:.0f} 秒），请检查网络后重试", timeout_seconds), key);
    case http::TransportFailure::connection:
      fail(ErrorKind::transient, "网络连接失败：" + e.cause(), key);
    // Other transport failures fall through to the generic message, which keeps the transport's
    // own kind.
    default:
      break;
    }
    fail(e.kind(), fmt::format("请求失败：{}: {}", kind_name(e.kind()), e.what()), key);
  } catch (const std::exception& e) {
    fail(kind_of(e), fmt::format("请求失败：{}: {}", kind_name(kind_of(e)), e.what()), key);
  }
}

// The service's refusal in one line: status, code, message and request id, those present.
std::string error_message(long status, const Json& reply) {
  // reply is always an object here, as search_result checks before calling, so value cannot fail
  // on it.
  const Json metadata = reply.value("ResponseMetadata", Json::object());
  const Json error = metadata.is_object() ? metadata.value("Error", Json()) : Json();
  std::vector<std::string> parts;
  // Below 400 the status is left out, so a refusal inside a 200 reply shows only the service's
  // fields.
  if (status >= 400) parts.push_back(fmt::format("HTTP {}", status));
  const std::string code = first_of({text_of(error, "Code"), text_of(reply, "Code")});
  const std::string message = first_of({text_of(error, "Message"), text_of(reply, "Message")});
  const std::string request_id =
      first_of({text_of(metadata, "RequestId"), text_of(metadata, "RequestID"),
                text_of(reply, "RequestId")});
  if (!code.empty()) parts.push_back(code);
  if (!message.empty()) parts.push_back(message);
  if (!request_id.empty()) parts.push_back("RequestId=" + request_id);
  // Example: "HTTP 401；<Code>；<Message>；RequestId=<id>".
  return parts.empty() ? "豆包搜索返回未知错误" : text::join(parts, "；");
}

// A 200 reply is still a refusal when its ResponseMetadata.Error carries a code or a message.
bool reports_error(const Json& reply) {
  const Json metadata = reply.value("ResponseMetadata", Json());
  if (!metadata.is_object()) return false;
  const Json& error = metadata.value("Error", Json());
  return error.is_object() &&
         (!text_of(error, "Code").empty() || !text_of(error, "Message").empty());
}

SearchReference reference_of(const Json& entry, std::size_t position, std::string_view query) {
  SearchReference reference;
  reference.source = "豆包搜索";
  reference.query = std::string(query);
  // position is 1-based, so an untitled first entry is titled "结果1".
  reference.title = first_of({text_of(entry, "Title"), fmt::format("结果{}", position)});
  reference.url = first_of({text_of(entry, "Url"), text_of(entry, "URL")});
  const std::string summary = first_of({text_of(entry, "Summary"), text_of(entry, "Snippet")});
  reference.content = prepare_reference_content(text_of(entry, "Content"), summary);
  // The snippet prefers the cleaned summary and falls back to the prepared page content.
  reference.snippet = shorten_snippet(first_of({clean_reference_text(summary), reference.content}));
  const Json& rank = entry.value("RankScore", Json());
  // A missing, non-numeric or negative rank leaves score at its default.
  if (rank.is_number() && rank.get<double>() >= 0)
    reference.score = round_score(rank.get<double>());
  // All three keys are always present, as empty strings when the entry lacks them.
  reference.extra = {{"published_date", text_of(entry, "PublishTime")},
                     {"site_name", text_of(entry, "SiteName")},
                     {"auth_info", text_of(entry, "AuthInfoDes")}};
  return reference;
}

// One search in the form the service documents; the reply's Result object. Every refusal and
// unusable reply throws DoubaoSearchError.
Json search_result(const std::string& key, const std::string& query, std::string_view category,
                   int max_results, double timeout_seconds) {
  Json filter = {{"NeedContent", true}, {"NeedUrl", true}};
  if (category == "news") filter["TimeRange"] = "OneWeek";
  Json body = {{"Query", query},
               {"SearchType", "web"},
               {"Count", max_results},
               {"Filter", filter},
               {"QueryControl", {{"QueryRewrite", true}}},
               {"ContentFormats", "markdown"}};
  if (category == "finance") body["Industry"] = "finance";

  const http::Response response = post(body, key, timeout_seconds);
  // The body is repaired to valid UTF-8 before parsing.
  const auto parsed = json_file::parse(text::sanitize_utf8(response.body));
  // A non-JSON body is treated as transient even when the status is 400 or higher; the status only
  // appears in the message.
  if (!parsed)
    fail(ErrorKind::transient,
         (response.status >= 400 ? fmt::format("HTTP {}；", response.status) : std::string()) +
             "响应不是合法 JSON",
         key);
  if (!parsed->is_object()) fail(ErrorKind::transient, "响应 JSON 不是对象", key);
  const Json& reply = *parsed;
  if (response.status >= 400 || reports_error(reply)) {
    // Rate limiting and server errors are worth retrying; any other refusal is not.
    const bool retryable = response.status == 429 || response.status >= 500;
    fail(retryable ? ErrorKind::transient : ErrorKind::business,
         error_message(response.status, reply), key);
  }
  const Json& result = reply.value("Result", Json());
  if (!result.is_object()) fail(ErrorKind::transient, "响应缺少 Result 对象", key);
  return result;
}

} // namespace

void check_doubao_search_key(const std::string& api_key, double timeout_seconds) {
  (void)search_result(api_key, "豆包", "general", 1, timeout_seconds);
}

WebSearchResult doubao_search(std::string_view raw_query, std::string_view category,
                              int max_results) {
  // The key is read from the settings on every call.
  const std::string key = config::settings()->DOUBAO_SEARCH_API_KEY;
  if (text::is_blank(key))
    throw DoubaoSearchError(ErrorKind::business, "未配置 DOUBAO_SEARCH_API_KEY");
  // A whitespace-only query is empty after stripping and is rejected below as invalid.
  const std::string query = text::cp_cut(text::strip(raw_query), MAX_QUERY_CHARS);
  if (query.empty()) throw DoubaoSearchError(ErrorKind::invalid, "查询词不能为空");
  max_results = std::clamp(max_results, 1, 50);

  const Json result = search_result(key, query, category, max_results, TIMEOUT_SECONDS);
  const Json& entries = result.value("WebResults", Json());
  // A missing WebResults is accepted and treated as no results. Only a non-array value is an
  // error.
  if (!entries.is_null() && !entries.is_array())
    fail(ErrorKind::transient, "Result.WebResults 格式错误", key);
  // No results is an ordinary answer with a hint and no references, not an error.
  if (entries.empty()) return {"（豆包搜索无返回条目，请换查询词重试。）", {}};

  std::vector<SearchReference> references;
  // The service may return more entries than were asked for; only the requested number is read.
  const std::size_t considered = std::min(entries.size(), static_cast<std::size_t>(max_results));
  for (std::size_t i = 0; i < considered; ++i)
    if (entries[i].is_object()) references.push_back(reference_of(entries[i], i + 1, query));
  // Results that contain only unusable entries are reported as transient.
  if (references.empty()) fail(ErrorKind::transient, "WebResults 中没有可识别的网页条目", key);
  return {format_search_references_for_tool(query, references), std::move(references)};
}

} // namespace tellvane::authoring
