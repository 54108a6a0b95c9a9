/*
 * Generates an image through the service's image endpoint and saves it as a PNG fitted onto the
 * requested canvas. For each model, the tier table fixes whether the answer is inline Base64 or an
 * address to download, and which sizes to ask for. fetch_bytes picks the request path from the
 * tier. fail_answer turns any non-200 answer into an ImageServiceError whose kind decides whether
 * it is retried. generate_image_apiyi reads the key from settings, checks the size, then loops up
 * to kAttempts times and draws each retry from the production retry budget. check_apiyi_key uses
 * the same request builder and failure mapping on a model listing.
 */
#include "visuals/images/image_apiyi.h"

#include "production/retry_budget.h"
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
#include <array>
#include <fmt/format.h>
#include <span>
#include <thread>

namespace tellvane::visuals {

namespace {

// Looked up by exact model id. The first row is also the fallback for unknown ids, so its position
// matters. Size columns follow the struct: wide, landscape, portrait. Only the third row answers
// inline.
constexpr std::array<ApiyiTier, 3> kTiers = {{
    {"gpt-image-2-all", "全能档", false, "1536x864", "1024x768", "768x1024"},
    {"gpt-image-2-vip", "VIP 档", false, "2048x1152", "2048x1536", "1536x2048"},
    {"gpt-image-2", "标准档", true, "2048x1152", "2048x1536", "1536x2048"},
}};

// Applies both to the generation POST and to the image download.
constexpr double kTimeoutSeconds = 300.0;
// Total attempts, not retries: at most two retries, printed as (1/2) and (2/2).
constexpr int kAttempts = 3;
constexpr std::string_view kSiteUrl = "https://api.apiyi.com";

// Matched as substrings after ascii_lower, so every marker is written in lower case. That is why
// the marker carrying the service name starts with lower-case letters, and why the Chinese markers
// are unaffected.
constexpr std::string_view kQuotaMarkers[] = {
    "insufficient user quota", "preconsumedquota",  "quota [",
    "is not enough",           "api易账户余额不足", "余额不足"};
// Texts meaning the service rejected the size field; only the all-round tier's fallback to a
// request without size uses them.
constexpr std::string_view kSizeRejectionMarkers[] = {"unsupported size",
                                                      "invalid size",
                                                      "size is invalid",
                                                      "unknown parameter",
                                                      "unrecognized request argument",
                                                      "unsupported parameter"};

bool contains_any(std::string_view text, std::span<const std::string_view> markers) {
  const std::string lower = text::ascii_lower(text);
  return std::any_of(markers.begin(), markers.end(),
                     [&](std::string_view m) { return lower.find(m) != std::string::npos; });
}

// The service's message from {"error": {"message"}} or {"message"}, else the body itself.
std::string detail_of(const std::string& body) {
  // Tries error.message, then a string error, then message. A body that is not JSON, or that has
  // none of these, falls back to the raw body. The result is stripped, put on one line and cut to
  // 300 code points.
  std::string detail;
  if (auto parsed = json_file::parse(body); parsed && parsed->is_object()) {
    const Json& j = *parsed;
    if (j.contains("error") && j["error"].is_object() && j["error"].contains("message") &&
        j["error"]["message"].is_string())
      detail = j["error"]["message"].get<std::string>();
    else if (j.contains("error") && j["error"].is_string())
      detail = j["error"].get<std::string>();
    else if (j.contains("message") && j["message"].is_string())
      detail = j["message"].get<std::string>();
  }
  if (text::is_blank(detail)) detail = body;
  return text::cp_cut(one_line(text::strip(detail)), 300);
}

std::string balance_message() {
  return fmt::format("API易账户余额不足，无法生成图片（Insufficient user quota）。\n"
                     "请前往 {} 登录控制台充值后再试。",
                     APIYI_CONSOLE_URL);
}

std::string auth_message() {
  return fmt::format("API易鉴权失败（401），请到 {} 核对 APIYI_API_KEY 是否正确", kSiteUrl);
}

// Scales each second by pacing.second so tests can shorten waits; zero or negative seconds return
// at once.
void wait_seconds(const ApiyiPacing& pacing, int seconds) {
  if (seconds > 0) std::this_thread::sleep_for(pacing.second * seconds);
}

// A failed answer of the image endpoint, in words the creator can act on.
[[noreturn]] void fail_answer(const http::Response& response) {
  const long status = response.status;
  const std::string detail = detail_of(response.body);
  // A spent balance may come back as 429 too; it is not a busy service, and retrying it only
  // spends attempts.
  const bool balance_spent = is_apiyi_quota_error(detail);
  // Only this branch yields a transient kind, so only busy answers that are not about the balance
  // can be retried. The raw body is logged below only for failures that end the run.
  if (is_busy_status(status) && !balance_spent)
    throw ImageServiceError(ErrorKind::transient,
                            fmt::format("API易生图失败（HTTP {}）：{}", status, detail), status,
                            response.body);
  console::print(fmt::format("    [apiyi] 原始报错（HTTP {}）：{}", status,
                             response.body.empty() ? "<空响应体>" : response.body));
  // 401 is checked before the balance text, so a rejected key is reported as a key problem even if
  // the body mentions quota.
  if (status == 401)
    throw ImageServiceError(ErrorKind::business, auth_message(), status, response.body);
  if (balance_spent)
    throw ImageServiceError(ErrorKind::business, balance_message(), status, response.body);
  if (status == 403)
    throw ImageServiceError(ErrorKind::business,
                            "API易请求被拒绝（403）。请核对 APIYI_API_KEY 是否有效、账户是否正常。",
                            status, response.body);
  std::string message =
      fmt::format("API易生图失败（HTTP {}）：{}", status, detail.empty() ? "未知错误" : detail);
  if (is_content_refusal_text(response.body))
    message += "；提示词被内容安全拦截，请修改提示词、去掉敏感元素后重试";
  throw ImageServiceError(ErrorKind::business, message, status, response.body);
}

http::Request request_to(const std::string& api_key, std::string method, std::string_view path) {
  // Trailing slashes are dropped from the configured base because every path passed in starts with
  // '/'.
  std::string base = endpoints::apiyi_base_url();
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  http::Request request;
  request.method = std::move(method);
  request.url = base + std::string(path);
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + api_key}};
  return request;
}

http::Response post_generation(const std::string& api_key, const Json& body) {
  http::Request request = request_to(api_key, "POST", "/images/generations");
  request.body = json_file::dump(body, -1);
  request.timeout_seconds = kTimeoutSeconds;
  return http::perform(request);
}

std::string download(const std::string& url, const ApiyiPacing& pacing) {
  return download_image(url, {.failure_subject = "API易图片下载失败",
                              .log_prefix = "    [apiyi] ",
                              .address_after_every_line = false,
                              .timeout_seconds = kTimeoutSeconds,
                              .detail = detail_of,
                              .pause = [&](int seconds) { wait_seconds(pacing, seconds); }});
}

std::string fetch_rest(const std::string& api_key, const ApiyiTier& tier, const std::string& prompt,
                       std::string_view api_size, bool with_size, const ApiyiPacing& pacing) {
  // Asks for an address answer. When with_size is false the size field is left out and the service
  // uses its default size.
  Json body = {{"model", tier.model}, {"prompt", prompt}, {"response_format", "url"}};
  if (with_size) body["size"] = api_size;
  const http::Response response = post_generation(api_key, body);
  if (response.status != 200) fail_answer(response);
  const auto parsed = json_file::parse(response.body);
  const Json* url = nullptr;
  // Only data[0].url is used. A missing level, a non-string or an empty address becomes a business
  // error with the first 300 code points of the body.
  if (parsed && parsed->is_object() && parsed->contains("data") && (*parsed)["data"].is_array() &&
      !(*parsed)["data"].empty() && (*parsed)["data"][0].is_object() &&
      (*parsed)["data"][0].contains("url") && (*parsed)["data"][0]["url"].is_string())
    url = &(*parsed)["data"][0]["url"];
  if (!url || url->get<std::string>().empty())
    throw ImageServiceError(ErrorKind::business,
                            "API易生图响应缺少图片 URL：" + text::cp_cut(response.body, 300), 200,
                            response.body);
  return download(url->get<std::string>(), pacing);
}

std::string fetch_inline(const std::string& api_key, const std::string& prompt,
                         std::string_view api_size) {
  // This path sends its own fixed model id and output settings rather than the tier's fields; only
  // the size comes from the caller.
  const Json body = {{"model", "gpt-image-2"},  {"prompt", prompt},
                     {"size", api_size},        {"quality", "low"},
                     {"output_format", "jpeg"}, {"output_compression", 85}};
  const http::Response response = post_generation(api_key, body);
  if (response.status != 200) fail_answer(response);
  const auto parsed = json_file::parse(response.body);
  if (!parsed || !parsed->is_object() || !parsed->contains("data") ||
      !(*parsed)["data"].is_array() || (*parsed)["data"].empty() ||
      !(*parsed)["data"][0].is_object() || !(*parsed)["data"][0].contains("b64_json") ||
      !(*parsed)["data"][0]["b64_json"].is_string())
    throw ImageServiceError(ErrorKind::business, "API易 gpt-image-2 响应缺少 b64_json", 200,
                            response.body);
  // A decode failure or an empty result is a business error carrying the whole body.
  auto bytes = codec::base64_decode((*parsed)["data"][0]["b64_json"].get<std::string>());
  if (!bytes || bytes->empty())
    throw ImageServiceError(ErrorKind::business, "API易 gpt-image-2 返回的图片不是有效的 Base64",
                            200, response.body);
  return std::move(*bytes);
}

std::string fetch_bytes(const std::string& api_key, const ApiyiTier& tier,
                        const std::string& prompt, std::string_view api_size,
                        const ApiyiPacing& pacing) {
  // Only the all-round tier gets the size fallback; the VIP tier sends size once and lets any
  // rejection propagate.
  if (tier.inline_answer) return fetch_inline(api_key, prompt, api_size);
  if (tier.model != "gpt-image-2-all")
    return fetch_rest(api_key, tier, prompt, api_size, true, pacing);
  try {
    return fetch_rest(api_key, tier, prompt, api_size, true, pacing);
  } catch (const ImageServiceError& e) {
    // Falls back only when a business error's text names a size or parameter rejection. Other
    // errors propagate, and an error from the retried request without size is not caught here.
    if (e.kind() != ErrorKind::business || !contains_any(e.what(), kSizeRejectionMarkers)) throw;
    console::print("    [apiyi] 全能档不接受 size 参数，已回退为服务端默认尺寸");
    return fetch_rest(api_key, tier, prompt, api_size, false, pacing);
  }
}

} // namespace

const ApiyiTier& apiyi_tier(std::string_view model) {
  // Strips the id before comparing, so an id with surrounding spaces still finds its row; an empty
  // or unknown id gets row 0.
  const std::string id = text::strip(model);
  for (const auto& tier : kTiers)
    if (tier.model == id) return tier;
  return kTiers[0];
}

std::string apiyi_request_size(std::string_view model, std::string_view purpose,
                               std::string_view target_size) {
  const ApiyiTier& tier = apiyi_tier(model);
  // Scenes always take the tier's wide size whatever target_size is; otherwise the ratio of
  // target_size picks the column, and the wide ratio falls through to the wide size.
  if (purpose == "scene") return std::string(tier.wide);
  switch (aspect_ratio_of(target_size)) {
  case AspectRatio::landscape:
    return std::string(tier.landscape);
  case AspectRatio::portrait:
    return std::string(tier.portrait);
  case AspectRatio::wide:
    break;
  }
  return std::string(tier.wide);
}

bool is_apiyi_quota_error(std::string_view text) {
  return contains_any(text, kQuotaMarkers);
}

void check_apiyi_key(const std::string& api_key, double timeout_seconds) {
  http::Request request = request_to(api_key, "GET", "/models");
  request.timeout_seconds = timeout_seconds;
  // Caps the connect timeout at the overall timeout, so a short check is not outlasted by a longer
  // default connect wait.
  request.connect_timeout_seconds = std::min(timeout_seconds, request.connect_timeout_seconds);
  const http::Response response = http::perform(request);
  // Any non-200 answer goes through fail_answer, so the check reports the same key, balance and
  // 403 messages as a generation.
  if (response.status != 200) fail_answer(response);
}

std::filesystem::path generate_image_apiyi(const std::string& prompt,
                                           const std::filesystem::path& output_path,
                                           std::string_view api_size, std::string_view model,
                                           const ApiyiPacing& pacing) {
  const auto settings = config::settings();
  // The key comes from settings, not from the caller; an empty key fails before any request is
  // made.
  const std::string api_key = text::strip(settings->APIYI_API_KEY);
  if (api_key.empty())
    throw Error(ErrorKind::business,
                fmt::format("已开启 API易 GPT-Image-2 替代豆包生图，但未配置 APIYI_API_KEY；请到 "
                            "{} 申请并在全局配置页填写",
                            kSiteUrl));
  // The canvas size must parse because the result is fitted onto exactly that width and height; a
  // bad size fails as internal before any request.
  const auto canvas = parse_image_size(api_size);
  if (!canvas) throw Error(ErrorKind::internal, "API易生图尺寸无效：" + std::string(api_size));
  std::error_code ec;
  if (output_path.has_parent_path())
    std::filesystem::create_directories(output_path.parent_path(), ec);
  // An empty model argument means the setting's model; either way an unknown id lands on the first
  // tier.
  const ApiyiTier& tier = apiyi_tier(model.empty() ? settings->APIYI_IMAGE_MODEL : model);

  // attempt counts from 0, so with kAttempts at 3 the loop makes at most three requests.
  for (int attempt = 0;; ++attempt) {
    if (attempt == 0)
      console::print(fmt::format("    [apiyi] 生图中（{}，约需 1~3 分钟）…", tier.label));
    else
      console::print(
          fmt::format("    [apiyi] 生图失败，正在重试 ({}/{})…", attempt, kAttempts - 1));
    try {
      const std::string bytes = fetch_bytes(api_key, tier, prompt, api_size, pacing);
      const std::string png = fit_onto_canvas(bytes, canvas->first, canvas->second);
      files::write_atomic(output_path, png);
      console::print(fmt::format("  图片已保存: {} ({:.0f} KB)", output_path.string(),
                                 static_cast<double>(png.size()) / 1024.0));
      return output_path;
    } catch (const Error& e) {
      // A balance, key or content failure is the same on every attempt, and each attempt is
      // billed: only a failure of the moment is tried again.
      if (!is_retryable(e.kind()) || attempt + 1 >= kAttempts) throw;
      production::try_consume_retry("API易生图");
      // After the first failure the wait is min(0, 5) = 0 seconds, and after the second it is
      // min(2, 5) = 2; the cap of 5 is never reached with three attempts.
      wait_seconds(pacing, std::min(2 * attempt, 5));
    } catch (const std::exception& e) {
      // Any other exception becomes an internal Error, flattened and cut to 180 code points, and
      // is not retried.
      std::string message = text::strip(one_line(e.what()));
      if (text::cp_length(message) > 180) message = text::cp_cut(message, 180) + "...";
      throw Error(ErrorKind::internal, fmt::format("API易生图失败（internal）：{}",
                                                   message.empty() ? "未知错误" : message));
    }
  }
}

} // namespace tellvane::visuals
