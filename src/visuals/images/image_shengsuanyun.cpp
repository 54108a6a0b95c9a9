/*
 * Generates one picture through an asynchronous task service. submit_and_wait posts the task and
 * returns at once if the answer already carries the image; otherwise it polls the task until a
 * final status or the schedule's deadline. take_result turns a body into image bytes, either
 * downloaded or decoded from Base64, plus billing figures found anywhere in the JSON.
 * generate_image_ssy rejects abnormal bills through bill_anomaly before fitting the image onto a
 * canvas of the request size and writing it atomically. Failures become ImageServiceError, with
 * kinds chosen by fail_http and check_code, or ImageTokensTooHighError for an abnormal bill.
 */
#include "visuals/images/image_shengsuanyun.h"

#include "storage/config.h"
#include "storage/endpoints.h"
#include "support/codec.h"
#include "support/console.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/json_file.h"
#include "support/text.h"
#include "visuals/images/image_canvas.h"
#include "visuals/images/image_download.h"
#include "visuals/images/image_errors.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace tellvane::visuals {

namespace {

using Clock = std::chrono::steady_clock;

// Each submit, query and download request may take up to 600 seconds.
constexpr double kTimeoutSeconds = 600.0;
// Limits above which a bill counts as abnormal. Each is compared with a strict >, so a cost of
// exactly 1.0 passes.
constexpr double kMaxCost = 1.0;
constexpr long long kMaxInputTokens = 1000;
constexpr long long kMaxOutputTokens = 2000;
constexpr std::string_view kKeysPage = "https://console.shengsuanyun.com/user/keys";
constexpr std::string_view kRechargePage = "https://console.shengsuanyun.com/user/recharge";

// Service text for error messages: trimmed, put on one line and cut to 300 by text::cp_cut.
std::string detail_of(const std::string& body) {
  return text::cp_cut(one_line(text::strip(body)), 300);
}

std::string or_dash(const std::string& s) {
  return s.empty() ? "-" : s;
}

std::string as_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return std::to_string(value.get<long long>());
  return value.dump();
}

// The first value of `key` anywhere in the body: an object's own member before anything nested
// in it, then its members in order, depth first; nulls are passed over.
const Json* find_first(const Json& node, std::string_view key) {
  // Example: in {"a": {"status": "X"}, "status": null}, the object's own null is skipped and the
  // search finds "X" inside a.
  if (node.is_object()) {
    const auto own = node.find(std::string(key));
    if (own != node.end() && !own->is_null()) return &*own;
    for (const auto& [name, value] : node.items())
      if (const Json* found = find_first(value, key)) return found;
  } else if (node.is_array()) {
    for (const auto& item : node)
      if (const Json* found = find_first(item, key)) return found;
  }
  return nullptr;
}

// Keys are tried in order, each across the whole body, so for {"request_id", "id"} a nested
// request_id wins over a top-level id.
std::string first_text(const Json& body, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys)
    if (const Json* value = find_first(body, key)) return as_text(*value);
  return {};
}

std::optional<long long> first_integer(const Json& body, std::string_view key) {
  const Json* value = find_first(body, key);
  // Only integer JSON numbers count; "12" as a string or 12.5 gives nothing.
  if (value && value->is_number_integer()) return value->get<long long>();
  return std::nullopt;
}

std::optional<double> first_real(const Json& body, std::string_view key) {
  const Json* value = find_first(body, key);
  if (!value) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) {
    try {
      std::size_t used = 0;
      const std::string s = value->get<std::string>();
      // A string counts only when stod consumes all of it: "1.2" gives 1.2 and "1.2 yuan" gives
      // nothing, and the exception for a non-number is swallowed.
      const double d = std::stod(s, &used);
      if (used == s.size()) return d;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

std::vector<std::string> image_urls(const Json& body) {
  std::vector<std::string> urls;
  // Only data.data.image_urls is read, and only the non-empty strings in it are kept.
  if (!body.is_object() || !body.contains("data") || !body["data"].is_object()) return urls;
  const Json& data = body["data"];
  if (!data.contains("data") || !data["data"].is_object() || !data["data"].contains("image_urls") ||
      !data["data"]["image_urls"].is_array())
    return urls;
  for (const auto& url : data["data"]["image_urls"])
    if (url.is_string() && !url.get<std::string>().empty()) urls.push_back(url.get<std::string>());
  return urls;
}

std::optional<std::string> inline_image(const Json& body) {
  if (!body.is_object() || !body.contains("data") || !body["data"].is_array() ||
      body["data"].empty() || !body["data"][0].is_object())
    return std::nullopt;
  const Json& item = body["data"][0];
  // b64_json wins over url. A url counts only when it is a data:image/ URL, and then everything
  // after ";base64," (8 characters) is returned.
  if (item.contains("b64_json") && item["b64_json"].is_string())
    return item["b64_json"].get<std::string>();
  if (item.contains("url") && item["url"].is_string()) {
    const std::string url = item["url"].get<std::string>();
    const auto marker = url.find(";base64,");
    if (url.rfind("data:image/", 0) == 0 && marker != std::string::npos)
      return url.substr(marker + 8);
  }
  return std::nullopt;
}

void redact_image_data(nlohmann::json& node) {
  if (node.is_object()) {
    for (auto& [key, value] : node.items()) {
      // Long url and b64_json strings (over 120) are replaced by a length note so that Base64 data
      // does not flood the log, while short addresses stay readable.
      if ((key == "url" || key == "b64_json") && value.is_string() &&
          text::cp_length(value.get<std::string>()) > 120)
        value = fmt::format("<{} chars redacted>", text::cp_length(value.get<std::string>()));
      else
        redact_image_data(value);
    }
  } else if (node.is_array()) {
    for (auto& item : node)
      redact_image_data(item);
  }
}

// The body for the logs: long image data replaced by its length, keys sorted, on one line.
std::string response_preview(const std::string& body) {
  // Parses without exceptions, so a body that is not JSON is previewed as raw text.
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  std::string preview;
  if (parsed.is_discarded()) {
    preview = body;
  } else {
    redact_image_data(parsed);
    // The replace handler substitutes invalid UTF-8 instead of throwing while dumping.
    preview = parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  preview = one_line(preview);
  // Over 700, the preview is cut and "..." is appended.
  if (text::cp_length(preview) > 700) preview = text::cp_cut(preview, 700) + "...";
  return preview;
}

using Field = std::pair<std::string, std::string>;

// key=value pairs joined with ", ", leaving out empty values.
std::string log_fields(const std::vector<Field>& fields) {
  // Example: {{"cost", ""}, {"response", "x"}} gives "response=x".
  std::vector<std::string> parts;
  for (const auto& [key, value] : fields)
    if (!value.empty()) parts.push_back(key + "=" + value);
  return text::join(parts, ", ");
}

// An argument made only of letters, digits and @%+=:,./-_ stays bare. Anything else, including an
// empty string, is single-quoted with each ' written as '"'"', so it's becomes 'it'"'"'s'.
std::string shell_quote(std::string_view arg) {
  const bool plain = !arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(arg);
  return "'" + text::replace_all(arg, "'", "'\"'\"'") + "'";
}

// What a finished task reported: the image bytes plus the identifiers, status and billing figures
// used by the logs and by bill_anomaly. An unset optional means the body did not carry that
// figure.
struct Result {
  std::string image_bytes;
  std::string request_id;
  std::string ssyapi_request_id;
  std::string status;
  std::optional<double> cost;
  std::vector<std::string> image_urls;
  std::optional<long long> input_tokens, output_tokens, total_tokens;
  std::string raw_response_preview;
};

// Per-picture request context. schedule is held by reference, so a Call must not outlive the
// SsySchedule passed to generate_image_ssy.
struct Call {
  std::string api_key;
  std::string base;
  std::string name; // the output file's name, for the logs
  const SsySchedule& schedule;
};

http::Request bearer_request(const std::string& api_key, std::string method, std::string url) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  // Every request carries a JSON content type and the bearer key; the logged curl line shows a
  // placeholder instead of the key.
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + api_key}};
  request.timeout_seconds = kTimeoutSeconds;
  return request;
}

http::Request request_to(const Call& call, std::string method, std::string url) {
  return bearer_request(call.api_key, std::move(method), std::move(url));
}

std::string service_base() {
  std::string base = endpoints::ssy_base_url();
  // Trailing slashes are dropped so that appending "/tasks/generations" or "/models" never
  // produces a double slash.
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  return base;
}

// A failed submit or query. A refusal tells the creator where to check the key or top up; a
// busy service is nothing the creator can fix, so its message carries no advice.
[[noreturn]] void fail_http(const http::Response& response) {
  // The request id header, or "-" when it is absent, goes into every message.
  const std::string sid = or_dash(response.header("x-ssyapi-request-id"));
  // 401 is checked first. Of the other statuses, busy ones are transient and the rest are
  // business.
  if (response.status == 401)
    throw ImageServiceError(
        ErrorKind::business,
        fmt::format(
            "胜算云鉴权失败（401），请到 {} 核对 SSY_API_KEY 是否正确；x-ssyapi-request-id={}",
            kKeysPage, sid),
        response.status, response.body);
  if (is_busy_status(response.status))
    throw ImageServiceError(ErrorKind::transient,
                            fmt::format("胜算云生图失败（HTTP {}）：{}；x-ssyapi-request-id={}",
                                        response.status, detail_of(response.body), sid),
                            response.status, response.body);
  throw ImageServiceError(
      ErrorKind::business,
      fmt::format(
          "胜算云生图失败（HTTP {}）：{}；x-ssyapi-request-id={}；若是余额不足，请到 {} 充值",
          response.status, detail_of(response.body), sid, kRechargePage),
      response.status, response.body);
}

// A body whose "code" is neither "ok" nor "success" is a refusal of the service.
void check_code(const Json& body, std::string_view action, const std::string& raw) {
  // A body without a code, or with a null code, passes. So does an unparsed body, which arrives
  // here as a null Json.
  if (!body.is_object() || !body.contains("code") || body["code"].is_null()) return;
  const std::string code = as_text(body["code"]);
  const std::string lower = text::ascii_lower(code);
  // The comparison ignores case, so "OK" and "Success" pass. Any other code throws with status 0
  // and the message or error field, cut to 300.
  if (lower == "ok" || lower == "success") return;
  std::string message;
  if (body.contains("message") && !body["message"].is_null())
    message = as_text(body["message"]);
  else if (body.contains("error") && !body["error"].is_null())
    message = as_text(body["error"]);
  throw ImageServiceError(
      ErrorKind::business,
      fmt::format("胜算云{}失败（{}）：{}", action, code, text::cp_cut(message, 300)), 0, raw);
}

void wait_for(std::chrono::milliseconds pause) {
  // A zero or negative pause returns immediately.
  if (pause.count() > 0) std::this_thread::sleep_for(pause);
}

std::string download(const Call& call, const std::string& url) {
  // Download retries wait schedule.second times the number of seconds download_image asks for. The
  // lambda captures call by reference and is used only inside this call.
  return download_image(url,
                        {.failure_subject = "胜算云图片下载失败",
                         .log_prefix = "    [gpt-image-2] ",
                         .address_after_every_line = true,
                         .timeout_seconds = kTimeoutSeconds,
                         .detail = detail_of,
                         .pause = [&](int seconds) { wait_for(call.schedule.second * seconds); }});
}

// The picture a body carries, downloaded or decoded, with what the body says about the bill.
std::optional<Result> take_result(const Call& call, const Json& body, const std::string& raw,
                                  const std::string& sid) {
  Result result;
  result.image_urls = image_urls(body);
  // URLs take precedence over inline data, and only the first URL is downloaded.
  if (!result.image_urls.empty()) {
    result.image_bytes = download(call, result.image_urls.front());
  } else if (auto b64 = inline_image(body)) {
    auto bytes = codec::base64_decode(*b64);
    // Base64 that fails to decode, or decodes to nothing, is a business error rather than a
    // missing image.
    if (!bytes || bytes->empty())
      throw ImageServiceError(ErrorKind::business, "胜算云返回的图片不是有效的 Base64", 0, raw);
    result.image_bytes = std::move(*bytes);
  } else {
    // A body with no image at all is not an error here; submit_and_wait then starts polling.
    return std::nullopt;
  }
  result.request_id = first_text(body, {"request_id", "id"});
  result.ssyapi_request_id = sid;
  // Status is upper-cased so that comparisons against SUCCESS and the other statuses ignore case.
  result.status = text::ascii_upper(first_text(body, {"status"}));
  result.cost = first_real(body, "cost");
  result.input_tokens = first_integer(body, "input_tokens");
  result.output_tokens = first_integer(body, "output_tokens");
  result.total_tokens = first_integer(body, "total_tokens");
  result.raw_response_preview = response_preview(raw);
  return result;
}

// Money as the service bills it: "1.2", and a whole amount with one decimal ("1.0").
std::string number_text(double value) {
  // Example: 1.0 gives "1.0" and 1.25 gives "1.25".
  return value == std::floor(value) ? fmt::format("{:.1f}", value) : fmt::format("{}", value);
}

struct Anomaly {
  std::string what;   // "费用过高"
  std::string figure; // "cost=1.2 > 1.0"
};

// The first abnormal figure of the bill.
std::optional<Anomaly> bill_anomaly(const Result& r) {
  // Checks run in the order cost, input tokens, output tokens, and only the first exceeded limit
  // is reported. A cost of 1.2 gives "cost=1.2 > 1.0" even if the tokens are also high.
  if (r.cost && *r.cost > kMaxCost)
    return Anomaly{"费用过高",
                   fmt::format("cost={} > {}", number_text(*r.cost), number_text(kMaxCost))};
  if (r.input_tokens && *r.input_tokens > kMaxInputTokens)
    return Anomaly{"输入 token 过高",
                   fmt::format("input_tokens={} > {}", *r.input_tokens, kMaxInputTokens)};
  if (r.output_tokens && *r.output_tokens > kMaxOutputTokens)
    return Anomaly{"输出 token 过高",
                   fmt::format("output_tokens={} > {}", *r.output_tokens, kMaxOutputTokens)};
  return std::nullopt;
}

void log_result(const Call& call, const Result& r) {
  // The anomaly marker only goes into the log line; the exception for an abnormal bill is thrown
  // later by generate_image_ssy.
  const std::string name_prefix = call.name.empty() ? "" : call.name + " ";
  const auto anomaly = bill_anomaly(r);
  const std::string prefix =
      anomaly ? fmt::format("    [gpt-image-2] ⚠️  【{} {}】 {}结果查询 ", anomaly->what,
                            anomaly->figure, name_prefix)
              : fmt::format("    [gpt-image-2] {}结果查询 ", name_prefix);
  console::print(prefix + log_fields({{"cost", r.cost ? number_text(*r.cost) : ""},
                                      {"response", r.raw_response_preview}}));
}

Result submit_and_wait(const Call& call, const Json& submit_body) {
  const std::string submit_url = call.base + "/tasks/generations";
  http::Request submit = request_to(call, "POST", submit_url);
  submit.body = json_file::dump(submit_body, -1);
  // Submission is not retried: a transport error propagates, and a non-200 answer goes to
  // fail_http.
  const http::Response answer = http::perform(submit);
  if (answer.status != 200) fail_http(answer);
  const std::string sid = answer.header("x-ssyapi-request-id");
  // An unparsable body becomes a null Json, which passes check_code and yields no result, so it
  // ends at the missing-id error below.
  const Json body = json_file::parse(answer.body).value_or(Json());
  check_code(body, "异步任务提交", answer.body);

  // Some answers carry the finished image directly, and then no polling happens.
  if (auto result = take_result(call, body, answer.body, sid)) {
    log_result(call, *result);
    return *result;
  }
  std::string lookup_id = first_text(body, {"request_id", "task_id"});
  if (lookup_id.empty())
    throw ImageServiceError(ErrorKind::business,
                            "胜算云异步任务提交响应缺少 request_id/task_id：" +
                                text::cp_cut(answer.body, 300),
                            0, answer.body);
  // The logged curl command repeats the exact request body with the key replaced by a placeholder.
  const std::string curl =
      text::join(std::vector<std::string>{"curl", "-X", "POST", shell_quote(submit_url), "-H",
                                          shell_quote("Content-Type: application/json"), "-H",
                                          shell_quote("Authorization: Bearer <SSY_API_KEY>"),
                                          "--data-raw", shell_quote(submit.body)},
                 " ");
  // The header id is left out when it equals the lookup id, because log_fields drops empty values.
  console::print(fmt::format("    [gpt-image-2] {} 异步提交 ", call.name) +
                 log_fields({{"curl", curl},
                             {"status", text::ascii_upper(first_text(body, {"status"}))},
                             {"request_id", lookup_id},
                             {"x-ssyapi-request-id", sid == lookup_id ? "" : sid}}));

  // One generator per thread, so concurrent pictures do not share random state.
  thread_local std::mt19937 random{std::random_device{}()};
  const auto jitter = call.schedule.jitter.count();
  // Jitter's count is used as milliseconds and spread evenly from -jitter to +jitter.
  std::uniform_int_distribution<long long> spread(-jitter, jitter);
  // The deadline counts from after submission, not from the start of the picture.
  const auto deadline = Clock::now() + call.schedule.limit;
  const std::string query_url = call.base + "/tasks/generations/" + lookup_id;
  std::string last;
  int transient_count = 0;
  for (;;) {
    std::optional<http::Response> response;
    try {
      // Query transport errors are not fatal; they are logged and polling continues until the
      // deadline.
      response = http::perform(request_to(call, "GET", query_url));
    } catch (const http::TransportError& e) {
      last = e.what();
      console::print(fmt::format("    [gpt-image-2] 任务查询超时/断连，等待后继续轮询 ({})…",
                                 ++transient_count));
    }
    if (response && response->status != 200) {
      // A non-busy failure on a query ends the task the same way as a failed submit, while busy
      // answers keep polling.
      if (!is_busy_status(response->status)) fail_http(*response);
      last = fmt::format("胜算云任务查询失败（HTTP {}）：{}", response->status,
                         detail_of(response->body));
      console::print(fmt::format("    [gpt-image-2] 任务查询暂时失败，等待后继续轮询 ({})…",
                                 ++transient_count));
    } else if (response) {
      const Json state = json_file::parse(response->body).value_or(Json());
      check_code(state, "任务查询", response->body);
      last = response_preview(response->body);
      const std::string status = text::ascii_upper(first_text(state, {"status"}));
      const std::string query_sid = response->header("x-ssyapi-request-id");
      // Three spellings of success are accepted. A missing status, or any status not listed here,
      // keeps polling.
      if (status == "SUCCESS" || status == "COMPLETED" || status == "SUCCEEDED") {
        // The query's own request id is preferred, falling back to the one from the submit.
        auto result = take_result(call, state, response->body, query_sid.empty() ? sid : query_sid);
        if (!result)
          throw ImageServiceError(ErrorKind::business,
                                  "胜算云异步任务已完成但响应缺少图片数据：" +
                                      text::cp_cut(response->body, 300),
                                  0, response->body);
        log_result(call, *result);
        return *result;
      }
      if (status == "FAILED" || status == "TIMEOUT" || status == "CANCELLED") {
        const std::string reason = first_text(state, {"fail_reason", "error", "message"});
        std::string message =
            "胜算云异步任务失败：" + log_fields({{"request_id", lookup_id},
                                                 {"status", status},
                                                 {"reason", text::cp_cut(reason, 300)}});
        // The reason is checked for safety wording. The same text becomes the exception body, so
        // generate_image's refusal check sees it too.
        if (is_content_refusal_text(reason))
          message += "；提示词被内容安全拦截，请修改提示词、去掉敏感元素后重试";
        // Status 0 marks a failure that arrived in a 200 answer.
        throw ImageServiceError(ErrorKind::business, message, 0, reason);
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    // Example: a pause of 5000 ms with jitter 1000 waits between 4000 and 6000 ms, but with 2500
    // ms left it waits 2500. The clamp keeps the wait from running past the deadline or going
    // below zero.
    const auto pause = std::clamp(call.schedule.pause + std::chrono::milliseconds(spread(random)),
                                  std::chrono::milliseconds(0), left);
    wait_for(pause);
    // Checked again after sleeping, so no query is sent once the deadline has passed.
    if (Clock::now() >= deadline) break;
  }
  // The message reports the full limit as the time waited, along with the last error or response
  // preview seen.
  const double waited = std::chrono::duration<double>(call.schedule.limit).count();
  throw Error(ErrorKind::transient,
              fmt::format("胜算云异步生图超时：request_id={}, waited={:g}s, last_response={}",
                          lookup_id, waited, text::cp_cut(last, 300)));
}

} // namespace

std::string ssy_request_size(std::string_view purpose, std::string_view target_size) {
  // Scenes always ask for 1536x864 whatever the target. A landscape cover such as 2304x1728 asks
  // for 1024x768, a portrait cover for 768x1024, and anything else for 1536x864.
  if (purpose == "scene") return "1536x864";
  switch (aspect_ratio_of(target_size)) {
  case AspectRatio::landscape:
    return "1024x768";
  case AspectRatio::portrait:
    return "768x1024";
  case AspectRatio::wide:
    break;
  }
  return "1536x864";
}

std::string ssy_quality(std::string_view quality) {
  const std::string q = text::ascii_lower(text::strip(quality));
  // Only "medium", after trimming and lower-casing, selects medium; every other value, including
  // "high", gives low.
  return q == "medium" ? "medium" : "low";
}

void check_ssy_key(const std::string& api_key, double timeout_seconds) {
  http::Request request = bearer_request(api_key, "GET", service_base() + "/models");
  request.timeout_seconds = timeout_seconds;
  // The connect timeout is lowered to the total timeout when the total is shorter.
  request.connect_timeout_seconds = std::min(timeout_seconds, request.connect_timeout_seconds);
  const http::Response response = http::perform(request);
  // Only a 200 passes; any other status throws as fail_http classifies it.
  if (response.status != 200) fail_http(response);
}

std::filesystem::path generate_image_ssy(const std::string& prompt,
                                         const std::filesystem::path& output_path,
                                         std::string_view quality, std::string_view target_size,
                                         std::string_view purpose, const SsySchedule& schedule) {
  const auto settings = config::settings();
  const std::string api_key = text::strip(settings->SSY_API_KEY);
  // An empty key is a business error, raised before any directory is created or any request is
  // sent.
  if (api_key.empty())
    throw Error(ErrorKind::business,
                fmt::format("已开启 GPT-Image-2 替代豆包生图，但未配置 SSY_API_KEY；请到 {} "
                            "申请并在全局配置页填写",
                            kKeysPage));
  std::error_code ec;
  if (output_path.has_parent_path())
    std::filesystem::create_directories(output_path.parent_path(), ec);
  const std::string q = ssy_quality(quality);
  const std::string api_size = ssy_request_size(purpose, target_size);
  // api_size is always one of ssy_request_size's fixed strings, so this parse always has a value,
  // and canvas is dereferenced below without a check.
  const auto canvas = parse_image_size(api_size);
  console::print(fmt::format("    [gpt-image-2] 生图中（质量 {}，约需 1~3 分钟）…", q));

  const Call call{api_key, service_base(), output_path.filename().string(), schedule};
  const Json body = {{"model", config::SSY_IMAGE_MODEL},
                     {"prompt", prompt},
                     {"n", 1},
                     {"size", api_size},
                     {"quality", q}};
  const Result result = submit_and_wait(call, body);

  // An abnormal bill throws before anything is written, so no image file is produced for it.
  if (const auto anomaly = bill_anomaly(result)) {
    const std::string tail =
        fmt::format("，request_id={}，x-ssyapi-request-id={}，api_size={}，quality={}",
                    or_dash(result.request_id), or_dash(result.ssyapi_request_id), api_size, q);
    throw ImageTokensTooHighError(fmt::format("{}，请发日志给岚舟排查：{} {}{}", anomaly->what,
                                              call.name, anomaly->figure, tail));
  }
  // The canvas is the request size, not target_size, so a returned picture of another shape is
  // fitted into, for example, 1536x864.
  const std::string png = fit_onto_canvas(result.image_bytes, canvas->first, canvas->second);
  files::write_atomic(output_path, png);
  console::print(fmt::format("  图片已保存: {} ({:.0f} KB)", output_path.string(),
                             static_cast<double>(png.size()) / 1024.0));
  return output_path;
}

} // namespace tellvane::visuals
