#include "cloudsim/search_service.h"

#include "cloudsim/server.h"
#include "cloudsim/sim_context.h"
#include "support/text.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <iconv.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace cloudsim {

namespace {

std::string percent_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string percent_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string query_param(const std::string& query, const std::string& name) {
  std::size_t start = 0;
  while (start <= query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string pair = query.substr(start, end - start);
    const auto equals = pair.find('=');
    if (equals != std::string::npos && pair.substr(0, equals) == name)
      return percent_decode(pair.substr(equals + 1));
    start = end + 1;
  }
  return {};
}

std::string iso_days_ago(int days) {
  const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

std::string request_id() {
  static std::mutex mutex;
  static int counter = 0;
  std::lock_guard lock(mutex);
  return "sim-req-" + std::to_string(++counter);
}

// What the default results say about a query, with the simulator's own pages as their links.
struct DefaultResult {
  std::string title, path, summary, content;
  double score;
  int age_days;
};

std::vector<DefaultResult> default_results(const std::string& query) {
  return {
      {query + "：最新进展与官方数据", "/pages/report",
       "关于" + query + "的综合报道，汇总了主管部门发布的数据与各方回应。",
       "# " + query + "\n\n关于" + query + "的综合报道，汇总了主管部门发布的数据与各方回应。\n\n" +
           "报道指出，相关数据在过去一年持续变化，业内人士建议读者以官方发布为准。",
       0.91, 2},
      {query + " 背景解读", "/pages/plain", "从历史脉络看" + query + "的来龙去脉与关键节点。",
       "从历史脉络看" + query + "的来龙去脉与关键节点。\n\n多位研究者梳理了时间线与主要参与方。",
       0.74, 40},
      {query + " 相关讨论汇总", "/pages/plain?from=forum", "网友围绕" + query + "展开的讨论摘要。",
       "网友围绕" + query + "展开的讨论摘要，观点不一，仅供参考。", 0.62, 400},
  };
}

class SearchSim {
public:
  explicit SearchSim(SimContext& sim) : sim_(sim) {}

  HttpReply set_results(const HttpRequest& request) {
    const Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("results") || !body["results"].is_array())
      return HttpReply::json(400,
                             Json{{"error", "expected {\"service\": ..., \"results\": [...]}"}});
    const std::string service = body.value("service", "");
    if (service != kTavilyService && service != kDoubaoSearchService &&
        service != kDuckDuckGoService)
      return HttpReply::json(400, Json{{"error", "unknown search service: " + service}});
    std::lock_guard lock(mutex_);
    scripted_[service] = body["results"];
    return HttpReply::json(200, Json{{"ok", true}});
  }

  HttpReply set_page(const HttpRequest& request) {
    const Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.value("path", Json()).is_string() ||
        !body.value("html", Json()).is_string())
      return HttpReply::json(400, Json{{"error", "expected {\"path\", \"html\", \"status\"}"}});
    const std::string path = body["path"].get<std::string>();
    if (path.rfind("/pages/", 0) != 0)
      return HttpReply::json(400, Json{{"error", "page paths start with /pages/"}});
    Page page{body.value("status", 200), body["html"].get<std::string>(),
              "text/html; charset=utf-8"};
    // Many Chinese sites serve GBK or Big5, named in the header ("header"), only in the page's
    // own <meta> ("meta", the html carries it) or nowhere ("none").
    if (body.value("charset", Json()).is_string()) {
      const std::string charset = body["charset"].get<std::string>();
      auto encoded = from_utf8(page.html, charset);
      if (!encoded)
        return HttpReply::json(400, Json{{"error", "cannot encode the page in " + charset}});
      page.html = std::move(*encoded);
      const std::string declare = body.value("declare", std::string("header"));
      page.content_type = declare == "header" ? "text/html; charset=" + charset : "text/html";
    }
    std::lock_guard lock(mutex_);
    pages_[path] = std::move(page);
    return HttpReply::json(200, Json{{"ok", true}});
  }

  HttpReply reset() {
    std::lock_guard lock(mutex_);
    scripted_.clear();
    pages_.clear();
    return HttpReply::json(200, Json{{"ok", true}});
  }

  HttpReply tavily(const HttpRequest& request, int id) {
    if (auto reply = bad_body(kTavilyService, id)) return *reply;
    const Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object())
      return HttpReply::json(400, Json{{"detail", Json{{"error", "Invalid JSON body."}}}});
    // The documented authentication is the bearer header; a key only in the body (the older
    // form) is refused, as the service does for newer keys.
    const std::string auth = request.header("Authorization");
    const std::string key = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
    if (key.rfind("tvly-", 0) != 0)
      return HttpReply::json(
          401, Json{{"detail", Json{{"error", "Unauthorized: missing or invalid API key."}}}});
    const std::string query =
        body.value("query", Json()).is_string() ? body["query"].get<std::string>() : "";
    if (query.empty())
      return HttpReply::json(400, Json{{"detail", Json{{"error", "Query is missing."}}}});
    // The documented answer of an account whose plan's credits are used up.
    if (sim_.faults.take(kTavilyService, {"no_balance"})) {
      sim_.recorder.note(id, "outcome", "no_balance");
      return HttpReply::json(
          432, Json{{"detail", Json{{"error", "This request exceeds your plan's set usage limit. "
                                              "Please upgrade your plan or contact "
                                              "support@tavily.com"}}}});
    }
    const int max_results =
        body.value("max_results", Json()).is_number_integer() ? body["max_results"].get<int>() : 5;

    Json results = Json::array();
    if (auto own = scripted(kTavilyService)) {
      results = *own;
    } else {
      for (const auto& r : default_results(query))
        results.push_back(Json{{"title", r.title},
                               {"url", sim_.http_base() + r.path},
                               {"content", r.summary},
                               {"score", r.score},
                               {"raw_content", r.content},
                               {"published_date", iso_days_ago(r.age_days)}});
    }
    while (static_cast<int>(results.size()) > max_results)
      results.erase(results.end() - 1);
    sim_.recorder.note(id, "outcome", "results");
    return HttpReply::json(200, Json{{"query", query},
                                     {"answer", nullptr},
                                     {"images", Json::array()},
                                     {"results", results},
                                     {"response_time", 0.42},
                                     {"usage", Json{{"credits", 1}}},
                                     {"request_id", request_id()}});
  }

  HttpReply doubao(const HttpRequest& request, int id) {
    if (auto reply = bad_body(kDoubaoSearchService, id)) return *reply;
    const std::string auth = request.header("Authorization");
    if (auth.rfind("Bearer ", 0) != 0 || auth.size() <= 7 ||
        sim_.faults.rejects_key(kDoubaoSearchService, auth))
      return doubao_error(401, "InvalidAuthorization", "missing or invalid Authorization header");
    if (auto fault = sim_.faults.take(kDoubaoSearchService, {"search_error"})) {
      sim_.recorder.note(id, "outcome", "search_error");
      return doubao_error(fault->int_param("status", 400),
                          fault->string_param("code", "InternalError"),
                          fault->string_param("message", "injected failure"));
    }
    const Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object()) return doubao_error(400, "InvalidParameter", "body is not JSON");
    const std::string query =
        body.value("Query", Json()).is_string() ? body["Query"].get<std::string>() : "";
    if (query.empty()) return doubao_error(400, "InvalidParameter", "Query is required");
    const int count =
        body.value("Count", Json()).is_number_integer() ? body["Count"].get<int>() : 10;

    Json results = Json::array();
    if (auto own = scripted(kDoubaoSearchService)) {
      results = *own;
    } else {
      for (const auto& r : default_results(query))
        results.push_back(Json{{"Title", r.title},
                               {"Url", sim_.http_base() + r.path},
                               {"SiteName", "模拟站点"},
                               {"Summary", r.summary},
                               {"Content", r.content},
                               {"PublishTime", iso_days_ago(r.age_days)},
                               {"RankScore", r.score},
                               {"AuthInfoDes", r.score > 0.9 ? "权威媒体" : ""}});
    }
    if (results.is_array())
      while (static_cast<int>(results.size()) > count)
        results.erase(results.end() - 1);
    sim_.recorder.note(id, "outcome", "results");
    return HttpReply::json(
        200, Json{{"ResponseMetadata", Json{{"RequestId", request_id()}, {"Action", "WebSearch"}}},
                  {"Result", Json{{"ResultCount", results.is_array() ? results.size() : 0},
                                  {"WebResults", results}}}});
  }

  HttpReply duckduckgo(const HttpRequest& request, int id) {
    if (auto reply = bad_body(kDuckDuckGoService, id)) return *reply;
    const std::string query = query_param(request.query, "q");
    Json results = Json::array();
    if (auto own = scripted(kDuckDuckGoService)) {
      results = *own;
    } else if (!query.empty()) {
      for (const auto& r : default_results(query))
        results.push_back(
            Json{{"title", r.title}, {"url", sim_.http_base() + r.path}, {"snippet", r.summary}});
    }
    std::string html =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" +
        tellvane::text::escape_html(query) +
        " at DuckDuckGo</title></head>\n<body><div id=\"links\" class=\"results\">\n";
    if (results.empty()) html += "<div class=\"no-results\">No results.</div>\n";
    for (const auto& r : results) {
      const std::string url = r.value("url", "");
      html += "<div class=\"result results_links results_links_deep web-result \">\n"
              "  <div class=\"links_main links_deep result__body\">\n"
              "    <h2 class=\"result__title\"><a rel=\"nofollow\" class=\"result__a\" href=\"//" +
              host_of_base() + "/l/?uddg=" + percent_encode(url) + "&amp;rut=sim\">" +
              tellvane::text::escape_html(r.value("title", "")) +
              "</a></h2>\n"
              "    <a class=\"result__snippet\" href=\"//" +
              host_of_base() + "/l/?uddg=" + percent_encode(url) + "\">" +
              r.value("snippet_html", tellvane::text::escape_html(r.value("snippet", ""))) +
              "</a>\n  </div>\n</div>\n";
    }
    html += "</div></body></html>\n";
    sim_.recorder.note(id, "outcome", results.empty() ? "no_results" : "results");
    HttpReply reply;
    reply.content_type = "text/html; charset=utf-8";
    reply.body = html;
    return reply;
  }

  HttpReply page(const HttpRequest& request) {
    if (request.path == "/pages/redirect") {
      HttpReply reply;
      reply.status = 302;
      reply.content_type = "text/plain";
      reply.headers = {{"Location", query_param(request.query, "to")}};
      return reply;
    }
    std::optional<Page> found;
    {
      std::lock_guard lock(mutex_);
      if (auto it = pages_.find(request.path); it != pages_.end()) found = it->second;
    }
    if (!found) {
      if (request.path == "/pages/report")
        found = Page{200, report_page(), "text/html; charset=utf-8"};
      else if (request.path == "/pages/plain")
        found = Page{200, plain_page(), "text/html; charset=utf-8"};
    }
    HttpReply reply;
    reply.content_type = found ? found->content_type : "text/html; charset=utf-8";
    if (!found) {
      reply.status = 404;
      reply.body =
          "<html><head><title>404 Not Found</title></head><body><p>Not Found</p></body></html>";
      return reply;
    }
    reply.status = found->status;
    reply.body = found->html;
    return reply;
  }

private:
  struct Page {
    int status = 200;
    std::string html;
    std::string content_type;
  };

  // The text in a legacy encoding, by iconv's name for it.
  static std::optional<std::string> from_utf8(const std::string& text, const std::string& charset) {
    iconv_t converter = ::iconv_open(charset.c_str(), "UTF-8");
    if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out(text.size() * 2 + 16, '\0');
    char* in = const_cast<char*>(text.data());
    std::size_t in_left = text.size();
    char* to = out.data();
    std::size_t to_left = out.size();
    const std::size_t done = ::iconv(converter, &in, &in_left, &to, &to_left);
    ::iconv_close(converter);
    if (done == static_cast<std::size_t>(-1)) return std::nullopt;
    out.resize(out.size() - to_left);
    return out;
  }

  std::optional<Json> scripted(const std::string& service) {
    std::lock_guard lock(mutex_);
    if (auto it = scripted_.find(service); it != scripted_.end()) return it->second;
    return std::nullopt;
  }

  std::optional<HttpReply> bad_body(const std::string& service, int id) {
    auto fault = sim_.faults.take(service, {"bad_body"});
    if (!fault) return std::nullopt;
    sim_.recorder.note(id, "outcome", "bad_body");
    HttpReply reply;
    reply.status = fault->int_param("status", 200);
    reply.content_type = "text/html";
    reply.body = fault->string_param("body", "<html><body>502 Bad Gateway</body></html>");
    return reply;
  }

  static HttpReply doubao_error(int status, const std::string& code, const std::string& message) {
    return HttpReply::json(
        status,
        Json{{"ResponseMetadata", Json{{"RequestId", request_id()},
                                       {"Action", "WebSearch"},
                                       {"Error", Json{{"Code", code}, {"Message", message}}}}}});
  }

  std::string host_of_base() const { return "127.0.0.1:" + std::to_string(sim_.port); }

  static std::string report_page() {
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
           "<title>城市灯塔调查报告 | 模拟新闻网</title>"
           "<meta property=\"og:title\" content=\"城市灯塔调查报告\">"
           "<meta "
           "content="
           "\"调查显示，沿海城市的灯塔在过去十年陆续完成自动化改造，值守人员由三百余人减少到不足五"
           "十人。\" name=\"description\">"
           "<style>p { color: #333 }</style><script>var tracking = '<p>不是正文</p>';</script>"
           "</head><body><nav><a href=\"/\">首页</a></nav>"
           "<p>这一段不会被读到，因为页面有描述。</p></body></html>";
  }

  static std::string plain_page() {
    std::string html = "<html><head><title>灯塔的历史</title></head><body>";
    const char* paragraphs[] = {"第一段：最早的灯塔出现在古代港口，用火光为船只指引方向。",
                                "第二段：十九世纪，透镜技术让灯光能照到二十海里之外。",
                                "第三段：电力普及以后，灯塔逐步告别了油灯与煤火。",
                                "第四段：二十世纪后期，无线电导航开始与灯塔并用。",
                                "第五段：卫星定位普及后，许多灯塔转为文化遗产保护。",
                                "第六段：如今一些灯塔改建为博物馆，向公众开放参观。",
                                "第七段：这一段超出了前六段，不应出现在摘录里。"};
    for (const char* p : paragraphs)
      html += std::string("<p>") + p + "</p>";
    return html + "</body></html>";
  }

  SimContext& sim_;
  std::mutex mutex_;
  std::map<std::string, Json> scripted_;
  std::map<std::string, Page> pages_;
};

} // namespace

void register_search_services(Router& router, SimContext& sim) {
  auto search = std::make_shared<SearchSim>(sim);
  router.http("POST", "/search", kTavilyService,
              [search](const HttpRequest& request, int id) { return search->tavily(request, id); });
  router.http("POST", "/search_api/web_search", kDoubaoSearchService,
              [search](const HttpRequest& request, int id) { return search->doubao(request, id); });
  router.http("GET", "/html/", kDuckDuckGoService, [search](const HttpRequest& request, int id) {
    return search->duckduckgo(request, id);
  });
  router.http("GET", "/pages/*", kWebPagesService,
              [search](const HttpRequest& request, int) { return search->page(request); });
  router.http("POST", "/_sim/search/results", "_sim",
              [search](const HttpRequest& request, int) { return search->set_results(request); });
  router.http("POST", "/_sim/search/pages", "_sim",
              [search](const HttpRequest& request, int) { return search->set_page(request); });
  router.http("DELETE", "/_sim/search", "_sim",
              [search](const HttpRequest&, int) { return search->reset(); });
}

std::vector<std::pair<std::string, std::string>> search_endpoint_lines(const SimContext& sim) {
  return {{"TAVILY_SEARCH_URL", sim.http_base() + "/search"},
          {"DOUBAO_SEARCH_URL", sim.http_base() + "/search_api/web_search"},
          {"DUCKDUCKGO_HTML_URL", sim.http_base() + "/html/"}};
}

} // namespace cloudsim
