#include "net/http_client.h"

// Type-checking macros would hide the functions we take the addresses of.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <csignal>
#include <mutex>
#include <vector>

#include "base/duration.h"
#include "base/errno_text.h"
#include "base/fmt.h"
#include "base/text.h"
#include "version/version.h"

namespace ludra::net {

namespace {

// libcurl and the thirty-odd libraries under it are opened when the first transfer needs them,
// not when the program starts: a command that never calls out (`ludra version`, usage, option
// errors) starts without mapping them.
// clang-format off
#define LUDRA_CURL_FUNCTIONS(X)                                                               \
  X(global_init) X(easy_init) X(easy_setopt) X(easy_getinfo) X(easy_cleanup) X(easy_reset)  \
  X(easy_strerror) X(slist_append) X(slist_free_all) X(multi_init) X(multi_cleanup)         \
  X(multi_add_handle) X(multi_remove_handle) X(multi_perform) X(multi_poll)                 \
  X(multi_info_read) X(multi_wakeup)
// clang-format on

struct CurlLib {
#define LUDRA_CURL_POINTER(name) decltype(&::curl_##name) name = nullptr;
  LUDRA_CURL_FUNCTIONS(LUDRA_CURL_POINTER)
#undef LUDRA_CURL_POINTER
};

// The library's soname: its ABI has stayed at 4 since 2006.
constexpr const char* kCurlSoname = "libcurl.so.4";

CurlLib g_curl;

// Opens and initialises libcurl once per process; the error names what could not be loaded.
const std::optional<std::string>& load_curl() {
  static const std::optional<std::string> error = []() -> std::optional<std::string> {
    void* lib = ::dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      return why != nullptr ? std::string(why) : std::string(kCurlSoname) + ": cannot open";
    }
    CurlLib loaded;
#define LUDRA_CURL_LOAD(name)                                                         \
  loaded.name = reinterpret_cast<decltype(loaded.name)>(::dlsym(lib, "curl_" #name)); \
  if (loaded.name == nullptr) return std::string(kCurlSoname) + ": no curl_" #name;
    LUDRA_CURL_FUNCTIONS(LUDRA_CURL_LOAD)
#undef LUDRA_CURL_LOAD
    if (loaded.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      return std::string(kCurlSoname) + ": initialisation failed";
    }
    g_curl = loaded;
    return std::nullopt;
  }();
  return error;
}

// The loaded library; only called once load_curl() has succeeded.
const CurlLib& curl() { return g_curl; }

// Go's way of naming the operation in a transport error: "Get", "Post", ...
std::string op_name(std::string_view method) {
  if (method.empty()) return "";
  return std::string(method.substr(0, 1)) + text::ascii_lower(method.substr(1));
}

// The scheme before the first ":", "" when the URL has none.
std::string scheme_of(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return "";
  }
  return text::ascii_lower(url.substr(0, colon));
}

// The host name of an http(s) URL, without user info, port or IPv6 brackets.
std::string host_of(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return "";
  std::string_view rest = url.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') return std::string(rest.substr(1, rest.find(']') - 1));
  return std::string(rest.substr(0, rest.find(':')));
}

std::string strip_crlf(std::string_view v) {
  std::string s(v);
  std::replace(s.begin(), s.end(), '\r', ' ');
  std::replace(s.begin(), s.end(), '\n', ' ');
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// State of one call, shared with curl's callbacks.
struct Transfer {
  const ClientRequest& request;
  ClientResponse response;
  std::optional<Error> callback_error;
  std::vector<Headers::Field> fields;  // of the head being read
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t total = size * count;
  std::string_view line(data, total);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 1xx answer) starts the head over.
    t->response.status = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      for (char c : line.substr(sp + 1, 3)) {
        if (c < '0' || c > '9') break;
        t->response.status = t->response.status * 10 + (c - '0');
      }
    }
    t->fields.clear();
    return total;
  }
  std::string_view content = trim(line);
  if (content.empty()) {
    // The blank line ends the head.
    t->response.headers.clear();
    for (const auto& [name, value] : t->fields) t->response.headers.add(name, value);
    return total;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // A folded line continues the previous field's value.
    if (!t->fields.empty()) t->fields.back().second += " " + std::string(content);
    return total;
  }
  size_t colon = content.find(':');
  if (colon != std::string_view::npos) {
    t->fields.emplace_back(trim(content.substr(0, colon)), trim(content.substr(colon + 1)));
  }
  return total;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t total = size * count;
  if (!t->request.body_sink) {
    t->response.body.append(data, total);
    return total;
  }
  Status st = t->request.body_sink(t->response, std::string_view(data, total));
  if (!st) {
    t->callback_error = st.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return total;
}

size_t on_read(char* buf, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  Result<size_t> n = t->request.body_source(buf, size * count);
  if (!n) {
    t->callback_error = n.error();
    return CURL_READFUNC_ABORT;
  }
  return std::min(*n, size * count);
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->request.stop.stop_requested() ? 1 : 0;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

Slist build_headers(const ClientRequest& req) {
  curl_slist* list = nullptr;
  auto append = [&](const std::string& line) { list = curl().slist_append(list, line.c_str()); };
  for (const auto& [name, value] : req.headers.fields()) {
    // curl drops "Name:" lines; "Name;" sends the field with an empty value.
    append(value.empty() ? strip_crlf(name) + ";" : strip_crlf(name) + ": " + strip_crlf(value));
  }
  // Fields curl would add on its own that our peers must not see.
  if (!req.headers.has("Accept")) append("Accept:");
  if (!req.headers.has("Content-Type")) append("Content-Type:");
  append("Expect:");
  return Slist(list);
}

void set_method_and_body(CURL* easy, const ClientRequest& req, Transfer* t) {
  const std::string& m = req.method;
  if (req.body_source) {
    curl().easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl().easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
    curl().easy_setopt(easy, CURLOPT_READDATA, t);
    if (req.body_size >= 0) {
      curl().easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body_size));
    }
    curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
    return;
  }
  if (m == "HEAD") {
    curl().easy_setopt(easy, CURLOPT_NOBODY, 1L);
    return;
  }
  // POST, PUT and PATCH always carry a body, if only an empty one (Content-Length: 0).
  if (!req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
    curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl().easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    if (m != "POST") curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
    return;
  }
  curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  if (m != "GET") curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
}

struct Waker {
  CURLM* multi;
  void operator()() const noexcept { curl().multi_wakeup(multi); }
};

struct Outcome {
  CURLcode code = CURLE_OK;
  bool canceled = false;
};

// Runs the transfer on the handle's own multi handle, so that a stop wakes the wait at once.
Outcome run(CURL* easy, CURLM* multi, const std::stop_token& stop) {
  Outcome out;
  if (curl().multi_add_handle(multi, easy) != CURLM_OK) return {CURLE_FAILED_INIT, false};
  {
    std::optional<std::stop_callback<Waker>> wake;
    if (stop.stop_possible()) wake.emplace(stop, Waker{multi});
    for (;;) {
      int running = 0;
      if (curl().multi_perform(multi, &running) != CURLM_OK) {
        out.code = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl().multi_info_read(multi, &left)) {
          if (msg->msg == CURLMSG_DONE) out.code = msg->data.result;
        }
        break;
      }
      if (stop.stop_requested()) {
        out.canceled = true;
        break;
      }
      if (curl().multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        out.code = CURLE_FAILED_INIT;
        break;
      }
    }
  }
  curl().multi_remove_handle(multi, easy);
  if (out.code == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()) out.canceled = true;
  return out;
}

std::string failure_text(CURL* easy, CURLcode code, const char* errbuf, const ClientRequest& req,
                         std::chrono::milliseconds timeout) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return "timeout after " + duration::format(timeout);
    case CURLE_COULDNT_RESOLVE_HOST:
      return "lookup " + host_of(req.url) + ": no such host";
    case CURLE_COULDNT_CONNECT: {
      long os_errno = 0;
      curl().easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
      if (os_errno != 0) return errno_text(static_cast<int>(os_errno));
      break;
    }
    default:
      break;
  }
  if (errbuf[0] != '\0') return errbuf;
  return curl().easy_strerror(code);
}

}  // namespace

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

std::string default_user_agent() { return "ludra/" + version::Line(); }

void ClientRequest::bearer(std::string_view token) {
  if (!token.empty()) headers.set("Authorization", "Bearer " + std::string(token));
}

std::string redact_url(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  size_t start = url.find("://");
  if (start == std::string_view::npos) return std::string(url);
  size_t host = start + 3;
  size_t end = url.find('/', host);
  size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < host) return std::string(url);
  return std::string(url.substr(0, host)) + std::string(url.substr(at + 1));
}

// Idle curl handles, each an easy handle with a multi handle of its own; the multi handle keeps
// the open connections, so a handle taken again reuses them.
struct HttpClient::Pool {
  struct Handles {
    CURL* easy;
    CURLM* multi;
  };
  std::mutex mu;
  std::vector<Handles> idle;

  ~Pool() {
    for (Handles& h : idle) {
      curl().easy_cleanup(h.easy);
      curl().multi_cleanup(h.multi);
    }
  }
  Handles take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        Handles h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return Handles{curl().easy_init(), curl().multi_init()};
  }
  void give(Handles h) {
    std::lock_guard lock(mu);
    idle.push_back(h);
  }
};

HttpClient::HttpClient(std::chrono::milliseconds timeout, std::string user_agent, Sigpipe sigpipe)
    : timeout_(timeout),
      user_agent_(std::move(user_agent)),
      sigpipe_(sigpipe),
      pool_(std::make_unique<Pool>()) {}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

Result<ClientResponse> HttpClient::send(const ClientRequest& req) const {
  auto fail_with = [&](Errc code, const std::string& text) {
    return fail(code, op_name(req.method) + " " + fmt::quote(redact_url(req.url)) + ": " + text);
  };
  // curl would guess "http://" for a bare host and send credentials in the clear.
  std::string scheme = scheme_of(req.url);
  if (scheme != "http" && scheme != "https") {
    return fail_with(Errc::bad_input, "unsupported protocol scheme " + fmt::quote(scheme));
  }
  if (req.url.compare(scheme.size(), 3, "://") != 0 || host_of(req.url).empty()) {
    return fail_with(Errc::bad_input, "no host in request URL");
  }
  if (req.stop.stop_requested()) return fail_with(Errc::upstream, "canceled");
  if (const auto& error = load_curl()) return fail_with(Errc::upstream, *error);

  Pool::Handles h = pool_->take();
  if (h.easy == nullptr || h.multi == nullptr) {
    if (h.easy) curl().easy_cleanup(h.easy);
    if (h.multi) curl().multi_cleanup(h.multi);
    return fail_with(Errc::upstream, "cannot start a transfer");
  }
  CURL* easy = h.easy;
  curl().easy_reset(easy);
  Transfer t{req, {}, std::nullopt, {}};
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::chrono::milliseconds timeout = req.timeout.value_or(timeout_);
  Slist headers = build_headers(req);

  curl().easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl().easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  // libcurl sends with MSG_NOSIGNAL where it can; allowed signals, it also ignores SIGPIPE around
  // its own calls, which covers what MSG_NOSIGNAL does not. Its threaded resolver needs no
  // SIGALRM, so that is all allowing signals changes.
  curl().easy_setopt(easy, CURLOPT_NOSIGNAL, sigpipe_ == Sigpipe::ignored_by_program ? 1L : 0L);
  curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl().easy_setopt(easy, CURLOPT_USERAGENT, user_agent_.c_str());
  curl().easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl().easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl().easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl().easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl().easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl().easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  set_method_and_body(easy, req, &t);

  Outcome out = run(easy, h.multi, req.stop);
  std::string text;
  if (!out.canceled && out.code != CURLE_OK && !t.callback_error) {
    text = failure_text(easy, out.code, errbuf, req, timeout);
  }
  if (out.code == CURLE_OK && t.response.status == 0) {
    long code = 0;
    curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    t.response.status = static_cast<int>(code);
  }
  // Nothing of this call may outlive it in the handle kept for the next one.
  curl().easy_reset(easy);
  pool_->give(h);

  if (t.callback_error) return fail(std::move(*t.callback_error));
  if (out.canceled) return fail_with(Errc::upstream, "canceled");
  if (out.code != CURLE_OK) return fail_with(Errc::upstream, text);
  return std::move(t.response);
}

}  // namespace ludra::net
